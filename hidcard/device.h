// The device layer: the only code that talks to the operating system's HID
// support.  Each bus (hidraw for real cards, sim for emulated ones) is one
// table of operations (bus.h); the bus is chosen once, when a card's device
// is found, and travels with its path and its handles, so nothing above this
// layer knows which bus it runs on.  Every bus gives the same kind of handle:
// a descriptor on which one read returns one input report and one write
// sends one output report.
#pragma once

#include "common/wake_fd.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace hidcard {

struct Bus; // a bus's table of operations (bus.h)

using hidcard_common::WakeFd;

// Results of a search.
enum class Found { Yes, No, Failed };

struct DevicePath {
    std::string path;
    const Bus *bus = nullptr;
};

struct DeviceHandle {
    int fd = -1;
    const Bus *bus = nullptr;
};

// What the reader keeps between two reads of one handle.
struct ReadState {
    bool readFirst = false; // reports were queued: read before waiting
};

// Searches the bus in use for the first device of the card's identity.
// Failed leaves a message in the last-error text; No leaves it unchanged.
Found DeviceFindPath(std::uint32_t card, DevicePath &out);

// Opens a path for reading (the reader thread's handle) or writing.  -1
// with errno set on failure.
int DeviceOpen(const DevicePath &path, bool forWrite, DeviceHandle &out);

// Waits for one input report and reads it into buf[1..], buf[0] = report id
// 0.  Returns the report's true length plus one (a report of the wrong length
// is visible as such), 0 when DeviceWakeReader woke it, or -1 with errno set.
// A device that went away reads as EIO.  wake is the reader's wake-up
// descriptor, which DeviceWakeReader may signal.
ssize_t DeviceRead(const DeviceHandle &h, const WakeFd &wake, ReadState &state, std::uint8_t *buf,
                   std::size_t size);
// Ends a DeviceRead blocked on h, from another thread (close).
void DeviceWakeReader(const DeviceHandle &h, const WakeFd &wake);

// Writes one output report (report id first).  Returns the bytes written or
// -1 with errno set; a write gives up after about kSendTimeoutMs (ETIMEDOUT)
// and never raises SIGPIPE.
inline constexpr int kSendTimeoutMs = 1000;
ssize_t DeviceWrite(const DeviceHandle &h, const std::uint8_t *buf, std::size_t size);

// Closes a handle once; 0, or -1 with errno set.
int DeviceCloseHandle(DeviceHandle &h);

} // namespace hidcard
