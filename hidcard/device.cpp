// Bus selection and the transfers common to both buses.
#include "device.h"

#include "clock.h"
#include "error.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace hidcard {

Found DeviceFindPath(std::uint32_t card, DevicePath &out) {
    // The sim bus replaces the hidraw bus whenever it is named, so tests and
    // demos never reach a real card by accident.  A set-user-id program
    // ignores the variable.
    const char *simDir = secure_getenv("HIDCARD_SIM_DIR");
    if (simDir != nullptr && *simDir != '\0') {
        out.bus = Bus::Sim;
        return FindSim(simDir, CardProduct(card), out.path);
    }
    out.bus = Bus::Hidraw;
    return FindHidraw("/sys/class/hidraw", "/dev", CardProduct(card), out.path);
}

namespace {

constexpr long kImmediateNs = 5000;

// One read of a queued report; kWouldBlock when none is queued.
constexpr ssize_t kWouldBlock = -2;

ssize_t ReadOnce(const DeviceHandle &h, std::uint8_t *buf, std::size_t size, int flags) {
    for (;;) {
        // On the sim bus MSG_TRUNC makes recv return the packet's true length.
        ssize_t n = h.bus == Bus::Sim ? recv(h.fd, buf + 1, size - 1, flags | MSG_TRUNC)
                                      : read(h.fd, buf + 1, size - 1);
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

// 1 when the handle is readable (or failed: the read tells), 0 when woken.
int WaitReadable(const DeviceHandle &h, int wakeFd) {
    pollfd fds[2] = {{wakeFd, POLLIN, 0}, {h.fd, POLLIN, 0}};
    for (;;) {
        int rc = poll(fds, 2, -1);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0)
            return 1; // let the read report the failure
        if (fds[0].revents != 0)
            return 0;
        if (fds[1].revents != 0)
            return 1;
    }
}

} // namespace

ssize_t DeviceRead(const DeviceHandle &h, int wakeFd, ReadState &state, std::uint8_t *buf,
                   std::size_t size) {
    buf[0] = 0; // report id: the cards use none
    if (h.bus == Bus::Sim)
        return ReadOnce(h, buf, size, 0); // blocking; close shuts the reading side
    for (;;) {
        if (!state.readFirst) {
            const long long before = NowNs();
            if (WaitReadable(h, wakeFd) == 0)
                return 0;
            // A poll that returned at once found a report queued already: a
            // backlog, so the next report is read before waiting.
            state.readFirst = NowNs() - before < kImmediateNs;
        }
        ssize_t n = ReadOnce(h, buf, size, 0);
        if (n != kWouldBlock)
            return n;
        state.readFirst = false;
    }
}

void DeviceWakeReader(const DeviceHandle &h, int wakeFd) {
    if (h.bus == Bus::Sim)
        shutdown(h.fd, SHUT_RD);
    const std::uint64_t one = 1;
    while (write(wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

ssize_t DeviceWrite(const DeviceHandle &h, const std::uint8_t *buf, std::size_t size) {
    if (h.bus == Bus::Hidraw) {
        // The kernel bounds a write to a USB device itself.
        for (;;) {
            ssize_t n = write(h.fd, buf, size);
            if (n >= 0 || errno != EINTR)
                return n;
        }
    }
    const timespec deadline = DeadlineIn(kSendTimeoutMs);
    for (;;) {
        ssize_t n = send(h.fd, buf, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        long left = MillisLeft(deadline);
        if (left <= 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        pollfd p{h.fd, POLLOUT, 0};
        poll(&p, 1, static_cast<int>(left));
    }
}

int DeviceOpen(const DevicePath &path, bool forWrite, DeviceHandle &out) {
    out.bus = path.bus;
    out.fd =
        path.bus == Bus::Sim ? SimConnect(path.path, forWrite) : HidrawOpen(path.path, forWrite);
    return out.fd < 0 ? -1 : 0;
}

int DeviceCloseHandle(DeviceHandle &h) {
    if (h.fd < 0)
        return 0;
    int fd = h.fd;
    h.fd = -1;
    // close() is never retried: the descriptor is gone even when it fails.
    return close(fd) == 0 || errno == EINTR ? 0 : -1;
}

} // namespace hidcard
