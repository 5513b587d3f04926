/*
 * Chooses by descriptor type how a stream can be used without blocking, and waits on it together
 * with two wake-up descriptors. The constructor makes the choice once, and read() and write()
 * follow it.
 */
#include "stream_fd.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <initializer_list>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hidcardcmd {

StreamFd::StreamFd(int fd, int accmode) : original_(fd), fd_(fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))
        return;
    if (S_ISSOCK(st.st_mode)) {
        socket_ = true;
        return;
    }
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
        char path[32];
        snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        const int own = open(path, accmode | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (own >= 0) {
            fd_ = own;
            own_ = true;
            return;
        }
    }
    // Reached when the reopening failed or the type is none of the above.
    mayBlock_ = true;
}

StreamFd::~StreamFd() {
    if (own_)
        close(fd_);
}

ssize_t StreamFd::read(void *buf, size_t n) const {
    return socket_ ? recv(fd_, buf, n, MSG_DONTWAIT) : ::read(fd_, buf, n);
}

ssize_t StreamFd::write(const void *buf, size_t n) const {
    return socket_ ? send(fd_, buf, n, MSG_DONTWAIT) : ::write(fd_, buf, n);
}

void StreamFd::retire() const {
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0)
        return;
    // Without a reopened descriptor both numbers are the same, and the second dup2() merely
    // repeats the first.
    for (int fd : {original_, fd_})
        while (dup2(null, fd) < 0 && errno == EINTR) {
        }
    close(null);
}

bool waitReady(int fd, short events, int wakeA, int wakeB) {
    pollfd fds[3] = {{fd, events, 0}, {wakeA, POLLIN, 0}, {wakeB, POLLIN, 0}};
    for (;;) {
        const int n = poll(fds, 3, -1);
        if (n < 0 && errno == EINTR)
            continue;
        // A wake-up wins even when fd is ready too. poll() ignores a negative descriptor and
        // leaves its revents 0.
        if (n < 0 || fds[1].revents != 0 || fds[2].revents != 0)
            return false;
        // POLLHUP and POLLERR count as ready as well, so the caller's next transfer meets the
        // condition.
        if (fds[0].revents != 0)
            return true;
    }
}

} // namespace hidcardcmd
