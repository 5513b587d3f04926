// One emulated card as a kernel HID device through the uhid character device:
// the kernel then offers it to every HID program (hidraw, hidapi, ...) as if
// it were plugged into USB.  Only this file talks the uhid event protocol.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace hidcardsim {

inline constexpr const char *kUhidNode = "/dev/uhid";

// One vendor-defined input report of 16 bytes and one output report of 8
// bytes, neither with a report id.
inline constexpr std::array<std::uint8_t, 28> kCardReportDescriptor = {
    0x06, 0x00, 0xFF, // Usage Page (vendor defined 0xFF00)
    0x09, 0x01,       // Usage (1)
    0xA1, 0x01,       // Collection (Application)
    0x15, 0x00,       //   Logical Minimum (0)
    0x26, 0xFF, 0x00, //   Logical Maximum (255)
    0x75, 0x08,       //   Report Size (8 bits)
    0x95, 0x10,       //   Report Count (16)
    0x09, 0x01,       //   Usage (1)
    0x81, 0x02,       //   Input (Data, Variable, Absolute)
    0x95, 0x08,       //   Report Count (8)
    0x09, 0x01,       //   Usage (1)
    0x91, 0x02,       //   Output (Data, Variable, Absolute)
    0xC0,             // End Collection
};

// What the kernel told the device.  Requests for feature and input reports
// by number are answered by ReadEvent itself (the card has none).
struct UhidEvent {
    enum Kind { kStart, kStop, kOpen, kClose, kOutput, kOther } kind = kOther;
    // kOutput: the bytes of one write() on the hidraw node, report id first
    // (a card's output report arrives as 9 bytes: 0, then the 8 bytes).
    std::array<std::uint8_t, 64> data{};
    std::size_t size = 0;
};

class UhidDevice {
  public:
    UhidDevice() = default;
    ~UhidDevice();
    UhidDevice(const UhidDevice &) = delete;
    UhidDevice &operator=(const UhidDevice &) = delete;

    // Opens the uhid node.  Returns false with a one-line reason ("Cannot
    // open /dev/uhid - No such file or directory").
    bool Open(const char *node, std::string &error);
    // Takes over a descriptor that is already open (closed by Close), e.g.
    // one end of a socket pair in a test.
    void Adopt(int fd);
    // Creates card `card` on the open node (plug in).  A device that is
    // already there is unplugged first.
    bool Plug(int card, std::string &error);
    // Removes the device from the kernel (unplug); the node stays open, so
    // the card can be plugged back and late events can still be read.
    void Unplug();
    // Hands one input report (16 bytes for a card; 1..64 accepted) to the
    // kernel; 0 or an errno value (EINVAL before the kernel started it).
    int SendInput(const std::uint8_t *report, std::size_t len = 16);
    // Reads one event (blocks unless the descriptor is non-blocking); 0 or
    // an errno value (EAGAIN: none queued; ENODATA: the peer is gone).
    int ReadEvent(UhidEvent &event);
    // Unplugs and closes the node.
    void Close();

    bool plugged() const { return plugged_; }
    int fd() const { return fd_; }

  private:
    int WriteEvent(const void *event, std::size_t size);
    int fd_ = -1;
    bool plugged_ = false;
};

} // namespace hidcardsim
