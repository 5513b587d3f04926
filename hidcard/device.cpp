// Bus selection, and the device layer's calls, each made through the table
// of the bus that the handle belongs to.
#include "bus.h"

#include "clock.h"

#include <climits>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace hidcard {

namespace {

// In order of preference: the sim bus replaces the hidraw bus whenever it is
// named, so tests and demos never reach a real card by accident.
const Bus *const kBuses[] = {&kSimBus, &kHidrawBus};

} // namespace

namespace {

const Bus *BusInUse() {
    for (const Bus *bus : kBuses)
        if (bus->inUse())
            return bus;
    return nullptr;
}

} // namespace

Found DeviceFindPath(std::uint32_t card, DevicePath &out) {
    for (const Bus *bus : kBuses) {
        if (bus->inUse()) {
            out.bus = bus;
            return bus->find(CardProduct(card), out.path);
        }
    }
    return Found::No;
}

int DeviceOpen(const DevicePath &path, bool forWrite, DeviceHandle &out) {
    out.bus = path.bus;
    out.fd = path.bus->open(path.path, forWrite);
    return out.fd < 0 ? -1 : 0;
}

ssize_t DeviceRead(const DeviceHandle &h, const WakeFd &wake, ReadState &state, std::uint8_t *buf,
                   std::size_t size, long long deadlineNs) {
    buf[0] = 0; // report id: the cards use none
    return h.bus->read(h.fd, wake, state, buf, size, deadlineNs);
}

int WaitReadable(int fd, const WakeFd *wake, long long deadlineNs, long long now) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake != nullptr ? wake->Fd() : -1, POLLIN, 0}};
    const bool bounded = deadlineNs != kReadForever;
    for (;;) {
        timespec left{};
        if (bounded) {
            const long long ns = deadlineNs - now;
            if (ns <= 0)
                return 2;
            left = {static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
        }
        const int rc = ppoll(fds, wake != nullptr ? 2 : 1, bounded ? &left : nullptr, nullptr);
        if (rc < 0 && errno != EINTR)
            return 1; // let the read report the failure
        if (rc > 0 && fds[1].revents != 0)
            return 0;
        if (rc > 0 && fds[0].revents != 0)
            return 1;
        now = NowNs(); // interrupted, or the time is up: the loop tells
    }
}

void DeviceWakeReader(const DeviceHandle &h, const WakeFd &wake) {
    h.bus->wakeReader(h.fd, wake);
}

ssize_t DeviceWrite(const DeviceHandle &h, const std::uint8_t *buf, std::size_t size) {
    return h.bus->write(h.fd, buf, size);
}

int DeviceCloseHandle(DeviceHandle &h) {
    if (h.fd < 0)
        return 0;
    int fd = h.fd;
    h.fd = -1;
    // close() is never retried: the descriptor is gone even when it fails.
    return close(fd) == 0 || errno == EINTR ? 0 : -1;
}

void DeviceWatchOpen(BusWatch &w) {
    w.bus = BusInUse();
    w.complete = false;
    if (w.bus != nullptr)
        w.bus->watchOpen(w);
}

bool DeviceWatchRead(BusWatch &w, int fd) {
    return w.bus != nullptr && w.bus->watchRead(w, fd);
}

void DeviceWatchClose(BusWatch &w) {
    for (int &fd : w.fd) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    w.complete = false;
}

int DeviceReady(const DevicePath &path) {
    return path.bus->ready(path.path);
}

bool ReadInotify(int fd, bool (*relevant)(const char *name), bool &lost) {
    alignas(inotify_event) char buf[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    bool changed = false;
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return changed;
        for (ssize_t at = 0; at < n;) {
            const auto *e = reinterpret_cast<const inotify_event *>(buf + at);
            if (e->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF))
                changed = true;
            if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF))
                lost = true;
            // An event without a name is about the directory itself (its
            // owner or mode, which decide what it may hold).
            if (e->len == 0 || relevant(e->name))
                changed = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
}

} // namespace hidcard
