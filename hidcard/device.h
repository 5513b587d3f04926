// The device layer: the only code that talks to the operating system's HID
// support.  Two buses give the same kind of handle, a descriptor on which one
// read returns one input report and one write sends one output report:
//  - hidraw: /sys/class/hidraw/hidrawN and /dev/hidrawN (real cards);
//  - sim:    Unix SOCK_SEQPACKET sockets in $HIDCARD_SIM_DIR (emulated cards).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace hidcard {

inline constexpr std::uint16_t kCardBus = 0x0003; // USB
inline constexpr std::uint16_t kCardVendor = 0x10CF;
inline constexpr std::uint32_t kCardProductBase = 0x55F0;

enum class Bus : std::uint8_t { Hidraw, Sim };

struct DeviceHandle {
    int fd = -1;
    Bus bus = Bus::Hidraw;
};

struct DevicePath {
    std::string path;
    Bus bus = Bus::Hidraw;
};

// Results of a search.
enum class Found { Yes, No, Failed };

// The product id of a card number, computed unsigned (card 4 is 0x55F4).
inline std::uint32_t CardProduct(std::uint32_t card) {
    return kCardProductBase + card;
}

// Searches the bus in use for the first device of the card's identity.
// Failed leaves a message in the last-error text; No leaves it unchanged.
Found DeviceFindPath(std::uint32_t card, DevicePath &out);

// The two enumerators, with their roots as parameters for tests.
// Hidraw: classDir is normally /sys/class/hidraw, devDir /dev.
Found FindHidraw(const char *classDir, const char *devDir, std::uint32_t product, std::string &out);
// Sim: every socket named BBBB:VVVV:PPPP.NNNN directly in dir; none when dir
// belongs to another user than this one or root, or others may write to it.
Found FindSim(const char *dir, std::uint32_t product, std::string &out);

// Opens a path for reading (the reader thread's handle) or writing.  -1
// with errno set on failure.
int DeviceOpen(const DevicePath &path, bool forWrite, DeviceHandle &out);

// Opens of each bus; -1 with errno set.  A sim-bus connect gives up after
// 1000 ms (a full backlog is retried until then), and fails with EACCES when
// the card behind the socket runs as another user than this one or root.
int SimConnect(const std::string &path, bool forWrite);
int HidrawOpen(const std::string &path, bool forWrite);

// What the reader keeps between two reads of a hidraw handle.
struct ReadState {
    bool readFirst = false; // reports were queued: read before waiting
};

// Waits for one input report and reads it into buf[1..], buf[0] = report id
// 0.  Returns the report's true length plus one (a report of the wrong length
// is visible as such), 0 when DeviceWakeReader woke it, or -1 with errno set.
// A device that went away reads as EIO.
//  - sim bus: one blocking recv a report; the wake-up shuts the socket's
//    reading side, which ends a blocked recv.
//  - hidraw: poll on the handle and wakeFd, then read; while reports are
//    queued it reads back to back and polls only when none is left.
ssize_t DeviceRead(const DeviceHandle &h, int wakeFd, ReadState &state, std::uint8_t *buf,
                   std::size_t size);
// Ends a DeviceRead blocked on h, from another thread (close).
void DeviceWakeReader(const DeviceHandle &h, int wakeFd);

// Writes one output report (report id first).  Returns the bytes written or
// -1 with errno set.  Sim-bus writes give up after kSendTimeoutMs (ETIMEDOUT)
// and never raise SIGPIPE.
inline constexpr int kSendTimeoutMs = 1000;
ssize_t DeviceWrite(const DeviceHandle &h, const std::uint8_t *buf, std::size_t size);

// Closes a handle once; 0, or -1 with errno set.
int DeviceCloseHandle(DeviceHandle &h);

} // namespace hidcard
