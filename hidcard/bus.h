// What a bus of the device layer implements: one table of operations
// (device_hidraw.cpp, device_sim.cpp), and the pieces the buses share.  A
// new bus fills in one Bus and adds it to the list in device.cpp.
#pragma once

#include "clock.h"
#include "device.h"
#include "protocol.h" // the card's identity

#include <cerrno>

namespace hidcard {

struct Bus {
    // True when this bus is the one to search (the first bus in use wins).
    bool (*inUse)();
    // Finds the first device of a product id; Failed sets the last-error
    // text, No leaves it unchanged.
    Found (*find)(std::uint32_t product, std::string &path);
    // Opens a device for reading (the reader thread's handle) or writing:
    // the descriptor, or -1 with errno set.  The sim bus's connect gives up
    // after 1000 ms (a full backlog is retried until then), and fails with
    // EACCES when the card behind the socket runs as another user than this
    // one or root.
    int (*open)(const std::string &path, bool forWrite);
    // Reads one report of a read handle, as DeviceRead describes.
    ssize_t (*read)(int fd, const WakeFd &wake, ReadState &state, std::uint8_t *buf,
                    std::size_t size, long long deadlineNs);
    // Ends a read blocked on fd, from another thread.
    void (*wakeReader)(int fd, const WakeFd &wake);
    // Writes one output report, as DeviceWrite describes.
    ssize_t (*write)(int fd, const std::uint8_t *buf, std::size_t size);
    // Opens the bus's watch descriptors (see BusWatch); a source that cannot
    // be watched yet leaves the watch incomplete.
    void (*watchOpen)(BusWatch &w);
    // Drains a readable watch descriptor: true when a device may have come
    // or gone.
    bool (*watchRead)(BusWatch &w, int fd);
    // 0 when a found device can be opened now, else the errno.
    int (*ready)(const std::string &path);
};

extern const Bus kHidrawBus;
extern const Bus kSimBus;

// One read of a report into buf[1..] through readOnce (a read or recv of
// size - 1 bytes), retried on EINTR: the length plus one, kWouldBlock, or
// -1 with errno set.  End of file and a reset connection are the device gone
// (EIO).
template <typename ReadOnce> ssize_t ReadReport(ReadOnce readOnce) {
    for (;;) {
        ssize_t n = readOnce();
        if (n > 0)
            return n + 1;
        if (n == 0) {
            // The device closed the connection (or close shut it): unplugged.
            errno = EIO;
            return -1;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return kWouldBlock;
        if (errno == ECONNRESET)
            errno = EIO;
        return -1;
    }
}

// Waits until fd is readable (1), wake (may be null) is signalled (0), or
// the monotonic time deadlineNs has passed (2; kReadForever: no bound); now
// is the monotonic time of the call.  A failed poll counts as readable, so
// the read that follows reports the failure.
int WaitReadable(int fd, const WakeFd *wake, long long deadlineNs, long long now);

// One report of a read handle, as DeviceRead describes, through readNow (one
// read that does not wait, ReadReport's result): while reports are queued it
// reads back to back, and it waits in poll only when none is left.  A poll
// that returned within about a report's time of a flood means a backlog, so
// the next read comes before any poll; the clock is read only around polls.
template <typename ReadNow>
ssize_t ReadPolled(int fd, const WakeFd *wake, ReadState &state, long long deadlineNs,
                   ReadNow readNow) {
    constexpr long long kImmediateNs = 50000;
    for (;;) {
        if (!state.readFirst && deadlineNs != kReadQueued) {
            const long long before = NowNs();
            const int ready = WaitReadable(fd, wake, deadlineNs, before);
            if (ready == 0)
                return 0;
            if (ready == 2)
                return kWouldBlock;
            state.readFirst = NowNs() - before < kImmediateNs;
        }
        const ssize_t n = readNow();
        if (n != kWouldBlock)
            return n;
        state.readFirst = false;
        if (deadlineNs == kReadQueued)
            return n;
    }
}

// Drains an inotify descriptor: true when an event named an entry for which
// relevant(name) holds, or the queue overflowed.  lost is set when the
// watched directory itself went away.
bool ReadInotify(int fd, bool (*relevant)(const char *name), bool &lost);

// The enumerators, with their roots as parameters for tests.
// Hidraw: classDir is normally /sys/class/hidraw, devDir /dev.
Found FindHidraw(const char *classDir, const char *devDir, std::uint32_t product, std::string &out);
// Sim: every socket named BBBB:VVVV:PPPP.NNNN directly in dir; none when dir
// belongs to another user than this one or root, or others may write to it.
Found FindSim(const char *dir, std::uint32_t product, std::string &out);

} // namespace hidcard
