// The hidraw bus (real cards): every /sys/class/hidraw/hidrawN/device/uevent
// names its device's identity in a line HID_ID=BBBB:VVVVVVVV:PPPPPPPP (hex);
// the device is /dev/hidrawN.  The reader waits in poll on its handle and the
// wake-up eventfd, since closing a descriptor does not end a read on it.
#include "bus.h"

#include "clock.h"
#include "error.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace hidcard {

namespace {

// N of "hidrawN", or -1.
long NodeNumber(const char *name) {
    if (strncmp(name, "hidraw", 6) != 0 || name[6] < '0' || name[6] > '9')
        return -1;
    char *end;
    errno = 0;
    long n = strtol(name + 6, &end, 10);
    return *end == '\0' && errno == 0 ? n : -1;
}

// Reads the HID_ID line of one node; false when it cannot be read.
bool ReadHidId(const std::string &uevent, std::uint32_t &bus, std::uint32_t &vendor,
               std::uint32_t &product) {
    int fd = open(uevent.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[4096];
    std::size_t len = 0;
    for (;;) {
        ssize_t n = read(fd, text + len, sizeof text - 1 - len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        len += static_cast<std::size_t>(n);
        if (len == sizeof text - 1)
            break;
    }
    close(fd);
    text[len] = '\0';
    for (char *line = text; line != nullptr && *line != '\0';) {
        char *next = strchr(line, '\n');
        if (next != nullptr)
            *next++ = '\0';
        unsigned b, v, p;
        if (sscanf(line, "HID_ID=%x:%x:%x", &b, &v, &p) == 3) {
            bus = b;
            vendor = v;
            product = p;
            return true;
        }
        line = next;
    }
    return false;
}

} // namespace

Found FindHidraw(const char *classDir, const char *devDir, std::uint32_t product,
                 std::string &out) {
    DIR *d = opendir(classDir);
    if (d == nullptr) {
        if (errno == ENOENT || errno == ENOTDIR)
            return Found::No; // no hidraw support loaded: no devices
        SetError("Cannot list HID devices in %s - %s", classDir, ErrorString());
        return Found::Failed;
    }
    std::vector<std::pair<long, std::string>> nodes;
    try {
        while (dirent *e = readdir(d)) {
            long n = NodeNumber(e->d_name);
            if (n >= 0)
                nodes.emplace_back(n, e->d_name);
        }
    } catch (const std::bad_alloc &) {
        closedir(d);
        SetError("malloc(): out of memory");
        return Found::Failed;
    }
    closedir(d);
    std::sort(nodes.begin(), nodes.end()); // hidraw2 before hidraw10
    for (const auto &[n, name] : nodes) {
        std::uint32_t bus, vendor, prod;
        // A node that vanished or cannot be read during the scan is skipped.
        if (!ReadHidId(std::string(classDir) + "/" + name + "/device/uevent", bus, vendor, prod))
            continue;
        if (bus == kCardBus && vendor == kCardVendor && prod == product) {
            out = std::string(devDir) + "/" + name;
            return Found::Yes;
        }
    }
    return Found::No;
}

namespace {

int HidrawOpen(const std::string &path, bool forWrite) {
    // The read handle is non-blocking: the reader waits in poll, so that
    // close can wake it.
    for (;;) {
        int fd = open(path.c_str(), (forWrite ? O_WRONLY : O_RDONLY | O_NONBLOCK) | O_CLOEXEC);
        if (fd >= 0 || errno != EINTR)
            return fd;
    }
}

// The handle is non-blocking, so every read waits in poll, beside the
// wake-up descriptor.
ssize_t HidrawRead(int fd, const WakeFd &wake, ReadState &state, std::uint8_t *buf,
                   std::size_t size, long long deadlineNs) {
    return ReadPolled(fd, &wake, state, deadlineNs,
                      [&] { return ReadReport([&] { return read(fd, buf + 1, size - 1); }); });
}

void HidrawWakeReader(int, const WakeFd &wake) {
    wake.Signal();
}

// The kernel bounds a write to a USB device itself.
ssize_t HidrawWrite(int fd, const std::uint8_t *buf, std::size_t size) {
    for (;;) {
        ssize_t n = write(fd, buf, size);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

// The watch: the kernel's uevents (netlink, kernel group: no udevd needed)
// and inotify on /dev, where devtmpfs or udevd makes the node and udevd
// changes its owner and mode once its rules ran.  Either alone is enough;
// a container whose network namespace gets no uevents still sees /dev.
constexpr unsigned kKernelGroup = 1;

int OpenUevents() {
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (fd < 0)
        return -1;
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = kKernelGroup;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void HidrawWatchOpen(BusWatch &w) {
    if (w.fd[0] < 0)
        w.fd[0] = OpenUevents();
    if (w.fd[1] < 0) {
        w.fd[1] = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (w.fd[1] >= 0 && inotify_add_watch(w.fd[1], "/dev",
                                              IN_CREATE | IN_DELETE | IN_ATTRIB | IN_MOVED_FROM |
                                                  IN_MOVED_TO | IN_ONLYDIR) < 0) {
            close(w.fd[1]);
            w.fd[1] = -1;
        }
    }
    w.complete = w.fd[0] >= 0 || w.fd[1] >= 0;
}

// True when one uevent (KEY=VALUE strings after "ACTION@DEVPATH", each
// NUL-terminated) is about a hidraw node.
bool HidrawUevent(const char *msg, std::size_t len) {
    for (std::size_t at = 0; at < len;) {
        const char *field = msg + at;
        const std::size_t n = strnlen(field, len - at);
        if (n == 16 && memcmp(field, "SUBSYSTEM=hidraw", 16) == 0)
            return true;
        at += n + 1;
    }
    return false;
}

// Drains the uevent socket; only the kernel's own messages count (sender
// port 0), never one another process sent.
bool ReadUevents(int fd) {
    bool changed = false;
    char msg[8192];
    for (;;) {
        sockaddr_nl from{};
        iovec iov{msg, sizeof msg};
        msghdr hdr{};
        hdr.msg_name = &from;
        hdr.msg_namelen = sizeof from;
        hdr.msg_iov = &iov;
        hdr.msg_iovlen = 1;
        const ssize_t n = recvmsg(fd, &hdr, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == ENOBUFS) {
            changed = true; // events were lost: look again
            continue;
        }
        if (n <= 0)
            return changed;
        if (from.nl_pid == 0 && HidrawUevent(msg, static_cast<std::size_t>(n)))
            changed = true;
    }
}

bool HidrawWatchRead(BusWatch &w, int fd) {
    if (fd == w.fd[0])
        return ReadUevents(fd);
    bool lost = false;
    const bool changed = ReadInotify(
        fd, [](const char *name) { return NodeNumber(name) >= 0; }, lost);
    if (lost) {
        close(w.fd[1]);
        w.fd[1] = -1;
        w.complete = false;
    }
    return changed;
}

// The node exists and this process may open it for reading and writing.
int HidrawReady(const std::string &path) {
    int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno;
    close(fd);
    return 0;
}

Found HidrawFind(std::uint32_t product, std::string &path) {
    return FindHidraw("/sys/class/hidraw", "/dev", product, path);
}

} // namespace

const Bus kHidrawBus = {
    .inUse = [] { return true; },
    .find = HidrawFind,
    .open = HidrawOpen,
    .read = HidrawRead,
    .wakeReader = HidrawWakeReader,
    .write = HidrawWrite,
    .watchOpen = HidrawWatchOpen,
    .watchRead = HidrawWatchRead,
    .ready = HidrawReady,
};

} // namespace hidcard
