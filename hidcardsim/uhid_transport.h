// The uhid transport: each emulated card (0..3) a kernel HID device through
// /dev/uhid, so the library's hidraw bus, hidapi and every other HID program
// see it as a plugged-in card.
//
// What crosses: the model's input reports go out as UHID_INPUT2 events once
// the kernel has started the device; each write() on the card's hidraw node
// arrives as a UHID_OUTPUT event (9 bytes, report id 0 first) and goes to the
// model; unplug is UHID_DESTROY and plugging back a new UHID_CREATE2.  The
// kernel never blocks or refuses a hidraw write, so the RefuseWrites and
// Stall faults have no effect here.
#pragma once

#include "hidcardsim/emulator.h"
#include "hidcardsim/uhid_device.h"

#include <array>
#include <chrono>
#include <string>

namespace hidcardsim {

class UhidTransport final : public Emulator {
  public:
    // `node` is the uhid character device (normally /dev/uhid).  A card that
    // cannot be made (the node cannot be opened, the kernel refuses the
    // device) throws std::runtime_error with a one-line reason.
    explicit UhidTransport(std::string node = kUhidNode);
    ~UhidTransport() override; // every card is unplugged

    // Whether some program has the card's device open (between the kernel's
    // UHID_OPEN and UHID_CLOSE).
    bool Opened(int card);
    bool WaitOpened(int card, bool opened, std::chrono::milliseconds timeout);

  private:
    struct Device {
        UhidDevice dev;
        bool started = false; // between UHID_START and UHID_STOP: input is accepted
        bool opened = false;  // between UHID_OPEN and UHID_CLOSE
    };

    void Connect(int card) override;
    void Disconnect(int card) override;
    bool Send(int card, const std::uint8_t *data, std::size_t len) override;
    void Watch(int card, std::vector<pollfd> &fds) override;
    void Serve(int card, const pollfd &ready, TimePoint now) override;
    bool Drain(int card, TimePoint now) override;

    const std::string node_;
    std::array<Device, kMaxCards> devices_;
};

} // namespace hidcardsim
