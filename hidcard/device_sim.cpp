// The sim bus (emulated cards): Unix SOCK_SEQPACKET sockets in the directory
// $HIDCARD_SIM_DIR, named BBBB:VVVV:PPPP.NNNN (upper-case hex).  The reader
// blocks in recv; close wakes it by shutting the socket's reading side.
#include "bus.h"

#include "clock.h"
#include "common/sim_dir.h"
#include "error.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace hidcard {

namespace {

constexpr int kConnectTimeoutMs = 1000;

bool UpperHex(const char *s, int digits, std::uint32_t &value) {
    value = 0;
    for (int i = 0; i < digits; ++i) {
        char c = s[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        value = value * 16 + static_cast<std::uint32_t>(d);
    }
    return true;
}

// BBBB:VVVV:PPPP.NNNN, exactly.
bool ParseName(const char *name, std::uint32_t &bus, std::uint32_t &vendor,
               std::uint32_t &product) {
    std::uint32_t instance;
    return strlen(name) == 19 && UpperHex(name, 4, bus) && name[4] == ':' &&
           UpperHex(name + 5, 4, vendor) && name[9] == ':' && UpperHex(name + 10, 4, product) &&
           name[14] == '.' && UpperHex(name + 15, 4, instance);
}

// The card behind a connection runs as this user or as root; a socket of
// anyone else's is no card of ours, whatever its name.
bool TrustedPeer(int fd) {
    ucred peer{};
    socklen_t len = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0)
        return false;
    return peer.uid == geteuid() || peer.uid == 0;
}

} // namespace

Found FindSim(const char *dir, std::uint32_t product, std::string &out) {
    const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        // No such bus, and none can be there: a path too long to name a
        // directory, or a loop of symbolic links.
        if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG || errno == ELOOP)
            return Found::No; // no devices on it
        SetError("Cannot list HID devices in %s - %s", dir, ErrorString());
        return Found::Failed;
    }
    // A directory where another user could have planted a socket holds no
    // device of ours (hidcard-doctor says why).  The directory opened is the
    // one checked; each connection checks its peer as well.
    struct stat dirStat;
    if (fstat(fd, &dirStat) != 0 || hidcard_common::SimDirRefusal(dirStat, geteuid()) != nullptr) {
        close(fd);
        return Found::No;
    }
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        SetError("Cannot list HID devices in %s - %s", dir, ErrorString());
        close(fd);
        return Found::Failed;
    }
    const std::size_t dirLen = strlen(dir);
    std::vector<std::string> names;
    try {
        while (dirent *e = readdir(d)) {
            std::uint32_t bus, vendor, prod;
            if (!ParseName(e->d_name, bus, vendor, prod) || bus != kCardBus ||
                vendor != kCardVendor || prod != product)
                continue;
            // The whole path must fit a socket address, NUL included.
            if (dirLen + 1 + strlen(e->d_name) + 1 > sizeof(sockaddr_un{}.sun_path))
                continue;
            std::string path = std::string(dir) + "/" + e->d_name;
            struct stat st;
            if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
                continue; // vanished, or not a socket (a symbolic link is not one)
            names.push_back(e->d_name);
        }
    } catch (const std::bad_alloc &) {
        closedir(d);
        SetError("malloc(): out of memory");
        return Found::Failed;
    }
    closedir(d);
    if (names.empty())
        return Found::No;
    std::sort(names.begin(), names.end()); // byte order of the names
    out = std::string(dir) + "/" + names.front();
    return Found::Yes;
}

namespace {

// One bounded connect; a full backlog (EAGAIN) is retried until the bound.
int SimConnect(const std::string &path, bool forWrite) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const timespec deadline = DeadlineIn(kConnectTimeoutMs);
    for (;;) {
        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return -1;
        int rc;
        do
            rc = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        while (rc != 0 && errno == EINTR);
        if (rc == 0 && !TrustedPeer(fd)) {
            close(fd);
            errno = EACCES;
            return -1;
        }
        if (rc == 0) {
            // The reader's connection blocks in recv (close shuts it to wake
            // it); the write connection stays non-blocking for bounded sends.
            if (!forWrite)
                fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        int err = errno;
        close(fd);
        if (err != EAGAIN || MillisLeft(deadline) <= 0) {
            errno = err == EAGAIN ? ETIMEDOUT : err;
            return -1;
        }
        timespec pause{0, 1000000}; // 1 ms
        nanosleep(&pause, nullptr);
    }
}

// MSG_TRUNC makes a recv return the packet's true length.  Without a bound
// one blocking recv (the reader thread's read); with one, poll and a recv
// that does not wait (a caller's read, which must end in time).  A shut
// reading side ends either (it reads as end of file).
ssize_t SimRead(int fd, const WakeFd &, ReadState &state, std::uint8_t *buf, std::size_t size,
                long long deadlineNs) {
    if (deadlineNs == kReadForever)
        return ReadReport([&] { return recv(fd, buf + 1, size - 1, MSG_TRUNC); });
    return ReadPolled(fd, nullptr, state, deadlineNs, [&] {
        return ReadReport([&] { return recv(fd, buf + 1, size - 1, MSG_TRUNC | MSG_DONTWAIT); });
    });
}

// A shut reading side ends a blocked recv (it reads as end of file).
void SimWakeReader(int fd, const WakeFd &) {
    shutdown(fd, SHUT_RD);
}

// A bounded send that never raises SIGPIPE: a device that stopped reading
// makes it give up after kSendTimeoutMs (ETIMEDOUT).
ssize_t SimWrite(int fd, const std::uint8_t *buf, std::size_t size) {
    const timespec deadline = DeadlineIn(kSendTimeoutMs);
    for (;;) {
        ssize_t n = send(fd, buf, size, MSG_DONTWAIT | MSG_NOSIGNAL);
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
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, static_cast<int>(left));
    }
}

// The directory the variable names, or nullptr when it is unset or empty.
// A set-user-id program ignores the variable.
const char *SimDir() {
    const char *dir = secure_getenv("HIDCARD_SIM_DIR");
    return dir != nullptr && *dir != '\0' ? dir : nullptr;
}

Found SimFind(std::uint32_t product, std::string &path) {
    const char *dir = SimDir();
    return dir != nullptr ? FindSim(dir, product, path) : Found::No;
}

// The directory's own inotify watch: entries created, removed or renamed in
// it (the emulator renames a socket into place once it listens), and changes
// of the directory itself.  A directory that does not exist yet is watched
// once it does (the watch stays incomplete until then).
void SimWatchOpen(BusWatch &w) {
    const char *dir = SimDir();
    if (w.fd[0] < 0)
        w.fd[0] = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (dir == nullptr || w.fd[0] < 0)
        return;
    w.complete = inotify_add_watch(w.fd[0], dir,
                                   IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                       IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) >= 0;
}

bool SimWatchRead(BusWatch &w, int fd) {
    bool lost = false;
    const bool changed = ReadInotify(
        fd, [](const char *) { return true; }, lost);
    if (lost)
        w.complete = false;
    return changed;
}

} // namespace

const Bus kSimBus = {
    .inUse = [] { return SimDir() != nullptr; },
    .find = SimFind,
    .open = SimConnect,
    .read = SimRead,
    .wakeReader = SimWakeReader,
    .write = SimWrite,
    .watchOpen = SimWatchOpen,
    .watchRead = SimWatchRead,
    // A socket is renamed into place only once it listens.
    .ready = [](const std::string &) { return 0; },
};

} // namespace hidcard
