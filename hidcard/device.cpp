// Bus selection and the transfers common to both buses.
#include "device.h"

#include "error.h"

#include <cerrno>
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

ssize_t DeviceRead(const DeviceHandle &h, std::uint8_t *buf, std::size_t size) {
    buf[0] = 0; // report id: the cards use none
    for (;;) {
        ssize_t n;
        if (h.bus == Bus::Sim) {
            // MSG_TRUNC makes recv return the packet's true length.
            n = recv(h.fd, buf + 1, size - 1, MSG_DONTWAIT | MSG_TRUNC);
            if (n == 0) {
                // The device closed the connection: it was unplugged.
                errno = EIO;
                return -1;
            }
        } else {
            n = read(h.fd, buf + 1, size - 1);
            if (n == 0) {
                errno = EIO;
                return -1;
            }
        }
        if (n > 0)
            return n + 1;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return kWouldBlock;
        if (errno == ECONNRESET)
            errno = EIO;
        return -1;
    }
}

int DeviceWaitReadable(const DeviceHandle &h, int wakeFd) {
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

static long MillisLeft(const timespec &deadline) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (deadline.tv_sec - now.tv_sec) * 1000 + (deadline.tv_nsec - now.tv_nsec) / 1000000;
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
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += kSendTimeoutMs / 1000;
    deadline.tv_nsec += (kSendTimeoutMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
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
    out.fd = path.bus == Bus::Sim ? SimConnect(path.path) : HidrawOpen(path.path, forWrite);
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
