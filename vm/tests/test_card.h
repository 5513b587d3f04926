// A card for tests on the real HID stack: a kernel HID device through uhid,
// scripted by the test.  It answers the three queries (unless told not to),
// records every output report that reaches it, sends the input reports the
// test asks for, and can be unplugged while the library waits on it.
#pragma once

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

class TestCard {
  public:
    explicit TestCard(int card) : card_(card) {}
    ~TestCard();

    // Plugs the card in and waits for its hidraw node; false with `error`.
    bool Plug(std::string &error);
    void Unplug();
    const std::string &hidraw() const { return hidraw_; }

    // What the card answers to the queries (set them before Plug);
    // SetAnswers(false): it keeps silent from then on.
    void SetAnswers(bool answer);
    hidcard::Config1 config{0, 0, 10, 100};
    hidcard::OutputLevels outputs{};
    std::uint16_t debounce[hidcard::kCounters] = {1, 1, 1, 1, 1};

    int SendStatus(const StatusBlock &status);
    int SendReport(const hidcard::InputReport &report);
    int SendBytes(const std::uint8_t *data, std::size_t len) { return dev_.SendInput(data, len); }

    // Output reports received (8 bytes each, the report id 0 removed; a
    // write of any other size is kept with its size in `odd`).
    std::vector<hidcard::OutputReport> Outputs();
    // Waits for the output report number `index` (0 = first ever) to arrive.
    std::optional<hidcard::OutputReport> WaitOutput(std::size_t index,
                                                    std::chrono::milliseconds timeout = 5s);
    // Number of times the kernel opened and closed the device (hidraw opens).
    int opens();
    int closes();
    bool WaitCloses(int count, std::chrono::milliseconds timeout = 5s);
    // Sizes of writes that were not one 9-byte report with report id 0.
    std::vector<std::size_t> OddWrites();

  private:
    void Serve();
    void Answer(std::uint8_t code);

    int card_;
    hidcardsim::UhidDevice dev_;
    std::string hidraw_;
    std::thread thread_;
    int wake_[2] = {-1, -1};
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<hidcard::OutputReport> outputs_;
    std::vector<std::size_t> odd_;
    bool answer_ = true;
    int opens_ = 0;
    int closes_ = 0;
};

} // namespace vmtest
