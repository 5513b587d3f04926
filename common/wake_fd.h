// A wake-up descriptor: an eventfd that a thread blocked in poll() watches
// beside its real descriptors, so another thread can release it at once (a
// close() of the watched descriptor would not).  Shared by the library and
// the programs of the tree; internal, never installed.
#pragma once

#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace hidcard_common {

class WakeFd {
  public:
    WakeFd() = default;
    ~WakeFd() { Close(); }
    WakeFd(const WakeFd &) = delete;
    WakeFd &operator=(const WakeFd &) = delete;

    // Creates the descriptor (close-on-exec, non-blocking).  Returns 0, or
    // the errno of the failed eventfd() with nothing created.
    int Open() {
        Close();
        fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        return fd_ < 0 ? errno : 0;
    }
    bool IsOpen() const { return fd_ >= 0; }
    // The descriptor to poll for POLLIN beside the real ones.
    int Fd() const { return fd_; }

    // Makes the descriptor readable until Drain().  A full counter already
    // means "wake up", so nothing but EINTR can fail here.
    void Signal() const {
        const std::uint64_t one = 1;
        while (write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
    // Forgets the wake-ups seen so far: one read sets the counter back to
    // zero (or finds it zero already).
    void Drain() const {
        std::uint64_t count;
        while (read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
        }
    }
    // Forgets the descriptor before it closes it, so a fork() on another
    // thread meanwhile never leaves the child a number that may be reused.
    void Close() {
        const int fd = fd_;
        fd_ = -1;
        if (fd >= 0)
            close(fd);
    }

  private:
    int fd_ = -1;
};

} // namespace hidcard_common
