#include "output.h"
#include "mutex_guard.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace hidcardcmd {

Line &Line::hex2(unsigned v) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const char pair[2] = {kDigits[(v >> 4) & 0xF], kDigits[v & 0xF]};
    return text({pair, 2});
}

Output::Output(int fd) : fd_(fd) {}

Output::~Output() {
    flush();
    pthread_mutex_destroy(&lock_);
}

void Output::put(Line &line) {
    const std::string_view s = line.terminated();
    MutexGuard g(lock_);
    appendLocked(s);
}

void Output::putFlush(Line &line) {
    const std::string_view s = line.terminated();
    MutexGuard g(lock_);
    appendLocked(s);
    writeLocked();
}

void Output::flush() {
    MutexGuard g(lock_);
    writeLocked();
}

void Output::appendLocked(std::string_view s) {
    if (s.size() <= kBufferSize - len_) {
        memcpy(buf_ + len_, s.data(), s.size());
        len_ += s.size();
        return;
    }
    while (!s.empty()) {
        if (len_ == kBufferSize)
            writeLocked();
        std::size_t n = s.size() < kBufferSize - len_ ? s.size() : kBufferSize - len_;
        memcpy(buf_ + len_, s.data(), n);
        len_ += n;
        s.remove_prefix(n);
    }
}

// Writes the whole buffer.  EINTR is retried; a descriptor in non-blocking
// mode is waited for.  Any other failure (EPIPE where SIGPIPE is ignored)
// drops the output from then on instead of spinning on it.
void Output::writeLocked() {
    std::size_t done = 0;
    while (done < len_ && !broken_) {
        ssize_t n = write(fd_, buf_ + done, len_ - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{fd_, POLLOUT, 0};
            poll(&p, 1, -1);
        } else if (!(n < 0 && errno == EINTR)) {
            broken_ = true;
        }
    }
    len_ = 0;
}

} // namespace hidcardcmd
