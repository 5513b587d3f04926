// Test helpers for the real HID stack: the hidraw node of a card, and a bare
// uhid card.
#pragma once

#include "common/wake_fd.h"
#include "hidcard/protocol.h"
#include "hidcardsim/uhid_device.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vmtest {

using namespace std::chrono_literals;

// The /dev/hidrawN node whose sysfs uevent names card `card` (USB, 10CF,
// 55F0 + card), waiting up to `timeout` for the kernel to make it; empty if
// none appeared.  The node is made with mknod when /dev lacks it.
std::string FindHidraw(int card, std::chrono::milliseconds timeout = 5s);
// True once no hidraw node names card `card` any more (within `timeout`).
bool WaitHidrawGone(int card, std::chrono::milliseconds timeout = 5s);

// A bare card on the kernel: a uhid device that records every output
// report reaching it and sends the input reports the test asks for.  (The
// suites that need a card that behaves use the emulator's UhidTransport.)
class TestCard {
  public:
    explicit TestCard(int card) : card_(card) {}
    ~TestCard();

    // Plugs the card in and waits for its hidraw node; false with `error`.
    bool Plug(std::string &error);
    void Unplug();
    const std::string &hidraw() const { return hidraw_; }

    int SendReport(const hidcard::InputReport &report);
    int SendBytes(const std::uint8_t *data, std::size_t len) { return dev_.SendInput(data, len); }

    // Waits for the output report number `index` (0 = first ever; 8 bytes,
    // the report id 0 removed) to arrive.
    std::optional<hidcard::OutputReport> WaitOutput(std::size_t index,
                                                    std::chrono::milliseconds timeout = 5s);

  private:
    void Serve();

    int card_;
    hidcardsim::UhidDevice dev_;
    std::string hidraw_;
    std::thread thread_;
    hidcard_common::WakeFd wake_; // ends Serve
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<hidcard::OutputReport> outputs_;
};

} // namespace vmtest
