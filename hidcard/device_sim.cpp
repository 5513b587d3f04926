// The sim bus: emulated cards are Unix SOCK_SEQPACKET sockets in one
// directory, named BBBB:VVVV:PPPP.NNNN (upper-case hex).
#include "device.h"

#include "clock.h"
#include "common/sim_dir.h"
#include "error.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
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

} // namespace hidcard
