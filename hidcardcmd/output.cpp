#include "output.h"
#include "mutex_guard.h"
#include "signals.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace hidcardcmd {

Line &Line::hex2(unsigned v) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const char pair[2] = {kDigits[(v >> 4) & 0xF], kDigits[v & 0xF]};
    return text({pair, 2});
}

Line &Line::escaped(std::string_view s) {
    while (!s.empty()) {
        std::size_t plain = 0;
        while (plain < s.size() && static_cast<unsigned char>(s[plain]) >= 0x20 && s[plain] != 0x7f)
            ++plain;
        text(s.substr(0, plain));
        if (plain == s.size())
            break;
        switch (const unsigned char c = static_cast<unsigned char>(s[plain])) {
        case '\t':
            text("\\t");
            break;
        case '\n':
            text("\\n");
            break;
        case '\r':
            text("\\r");
            break;
        default:
            text("\\x").hex2(c);
        }
        s.remove_prefix(plain + 1);
    }
    return *this;
}

Output::Output(int fd) : fd_(fd, O_WRONLY) {}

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

void Output::writeText(std::string_view s) {
    MutexGuard g(lock_);
    appendLocked(s);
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

// Writes the whole buffer.  EINTR is retried; a write that would block is
// waited for, until a signal came.  Any other failure (EPIPE where SIGPIPE
// is ignored) drops the output from then on instead of spinning on it.  A
// descriptor that may block takes pieces of PIPE_BUF bytes once poll()
// found it writable, which a pipe then takes without waiting.
void Output::writeLocked() {
    std::size_t done = 0;
    while (done < len_ && !broken_) {
        std::size_t piece = len_ - done;
        if (fd_.mayBlock()) {
            if (!waitReady(fd_.fd(), POLLOUT, signalWakeFd(), -1)) {
                broken_ = true;
                break;
            }
            piece = piece < PIPE_BUF ? piece : PIPE_BUF;
        }
        const ssize_t n = fd_.write(buf_ + done, piece);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            if (!waitReady(fd_.fd(), POLLOUT, signalWakeFd(), -1))
                broken_ = true;
        } else if (!(n < 0 && errno == EINTR)) {
            broken_ = true;
        }
    }
    len_ = 0;
}

} // namespace hidcardcmd
