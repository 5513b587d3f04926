// The server thread of a transport and the eventfd that wakes its poll().
// The transport keeps its own stop flag under its own lock: it sets the flag,
// calls Wake(), then Join() before it tears its cards down.
#pragma once

#include "hidcardsim/quiet_thread.h"

#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace hidcardsim {

class ServerThread {
  public:
    ServerThread() : wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (wakeFd_ < 0)
            throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    ~ServerThread() { close(wakeFd_); }
    ServerThread(const ServerThread &) = delete;
    ServerThread &operator=(const ServerThread &) = delete;

    // Runs f on a thread that takes no signal.
    template <class F> void Start(F &&f) { thread_ = QuietThread(std::forward<F>(f)); }
    void Join() { thread_.join(); }
    bool OnThread() const { return std::this_thread::get_id() == thread_.get_id(); }

    // The descriptor the server polls beside its own.
    int WakeFd() const { return wakeFd_; }
    void Wake() {
        const std::uint64_t one = 1;
        // A full counter already means "wake up"; nothing else can fail here.
        while (write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
    // After the poll: forget the wake-ups it has seen.
    void ClearWakes() {
        std::uint64_t count;
        while (read(wakeFd_, &count, sizeof count) > 0) {
        }
    }

  private:
    const int wakeFd_;
    std::thread thread_;
};

} // namespace hidcardsim
