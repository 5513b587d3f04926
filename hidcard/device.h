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

// What a reader of a handle keeps between two of its reads.
struct ReadState {
    bool readFirst = false; // reports were queued: read before waiting
};

// DeviceRead's result when no report came in time.
inline constexpr ssize_t kWouldBlock = -2;

// DeviceRead's bound: a monotonic time in nanoseconds (clock.h's NowNs), or
// one of these.
inline constexpr long long kReadForever = -1; // for as long as it takes
inline constexpr long long kReadQueued = 0;   // only a report queued already

// Searches the bus in use for the first device of the card's identity.
// Failed leaves a message in the last-error text; No leaves it unchanged.
Found DeviceFindPath(std::uint32_t card, DevicePath &out);

// Opens a path for reading (the reader thread's handle) or writing.  -1
// with errno set on failure.
int DeviceOpen(const DevicePath &path, bool forWrite, DeviceHandle &out);

// Waits for one input report until the monotonic time deadlineNs (or
// kReadForever, kReadQueued), and reads it into buf[1..], buf[0] = report
// id 0.  Returns the report's true length plus one (a report of the wrong
// length is visible as such), 0 when DeviceWakeReader woke it, kWouldBlock
// when none came in time, or -1 with errno set.  A device that went away
// reads as EIO.  wake is the card's wake-up descriptor, which
// DeviceWakeReader may signal.
ssize_t DeviceRead(const DeviceHandle &h, const WakeFd &wake, ReadState &state, std::uint8_t *buf,
                   std::size_t size, long long deadlineNs);
// Ends a DeviceRead blocked on h, from another thread (close).
void DeviceWakeReader(const DeviceHandle &h, const WakeFd &wake);

// Writes one output report (report id first).  Returns the bytes written or
// -1 with errno set; a write gives up after about kSendTimeoutMs (ETIMEDOUT)
// and never raises SIGPIPE.
inline constexpr int kSendTimeoutMs = 1000;
ssize_t DeviceWrite(const DeviceHandle &h, const std::uint8_t *buf, std::size_t size);

// Closes a handle once; 0, or -1 with errno set.
int DeviceCloseHandle(DeviceHandle &h);

// A watch on the bus in use: descriptors that poll readable when a device
// of the bus may have arrived or left (the kernel's own events, or the
// directory of the sim bus), so nobody has to poll the bus.
struct BusWatch {
    const Bus *bus = nullptr;
    int fd[2] = {-1, -1};  // -1: unused
    bool complete = false; // false: a source could not be watched yet, try again later
};

// Opens the watch of the bus in use (whatever part of it can be opened now).
void DeviceWatchOpen(BusWatch &w);
// Reads everything a watch descriptor holds; true when a device may have
// come or gone.  A source that went away leaves the watch incomplete.
bool DeviceWatchRead(BusWatch &w, int fd);
void DeviceWatchClose(BusWatch &w);

// 0 when this process can open the device at path now, else the errno that
// keeps it from it (EACCES while udev has not yet applied its rules).
int DeviceReady(const DevicePath &path);

} // namespace hidcard
