/*
 * Cuts a byte stream into lines held in one buffer. next() returns the line at begin_ once
 * lineEnd() finds one; until then fill() moves the unread bytes to the front and appends more. The
 * reading thread alone touches the buffer and its offsets, while stop() may come from another
 * thread and reaches the reader only through in_, stopped_ and wake_.
 */
#include "line_reader.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace hidcardcmd {

constexpr std::size_t kMaxLine = kLineBufferSize - 1;

LineReader::LineReader(int fd) : in_(fd, O_RDONLY) {
    wake_.Open();
}

std::size_t LineReader::lineEnd() {
    if (found_ != 0)
        return found_;
    found_ = scanLine();
    return found_;
}

std::size_t LineReader::scanLine() const {
    std::size_t avail = end_ - begin_;
    std::size_t scan = avail < kMaxLine ? avail : kMaxLine;
    if (const void *nl = memchr(buf_ + begin_, '\n', scan))
        return static_cast<std::size_t>(static_cast<const char *>(nl) - (buf_ + begin_)) + 1;
    // A longer run without a newline is handed out in pieces: 2000 bytes and a newline come as
    // 1023 bytes, then 978.
    if (avail >= kMaxLine)
        return kMaxLine;
    return ended_ ? avail : 0;
}

bool LineReader::fill() {
    if (ended_)
        return false;
    if (begin_ > 0) { // keep the partial line at the front, so room is left
        memmove(buf_, buf_ + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    bool ready = !in_.mayBlock(); // a non-blocking read may go first
    for (;;) {
        if (stopped_.load(std::memory_order_acquire))
            return false;
        if (!ready) {
            pollfd fds[2] = {{in_.fd(), POLLIN, 0}, {wake_.Fd(), POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                ended_ = true;
                return false;
            }
            if (fds[1].revents != 0)
                return false;
            if (fds[0].revents & POLLNVAL) {
                ended_ = true;
                return false;
            }
            if (fds[0].revents == 0)
                continue;
        }
        // There is room here: fill() is called with fewer than 1023 bytes buffered, and a read of
        // zero bytes would pass for end of input.
        const ssize_t got = in_.read(buf_ + end_, sizeof buf_ - end_);
        // Only the first read may go without a poll, or EAGAIN would turn this loop into a busy
        // wait.
        ready = false;
        if (got > 0) {
            end_ += static_cast<std::size_t>(got);
            return true;
        }
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // End of input keeps a last line without newline; a read error
        // drops it, as fgets() does.
        if (got < 0)
            begin_ = end_ = 0;
        ended_ = true;
        return true;
    }
}

long LineReader::next(char (&line)[kLineBufferSize]) {
    for (;;) {
        if (stopped_.load(std::memory_order_acquire))
            return -1;
        if (std::size_t len = lineEnd()) {
            memcpy(line, buf_ + begin_, len);
            line[len] = '\0';
            begin_ += len;
            found_ = 0;
            return static_cast<long>(len);
        }
        if (ended_ || !fill())
            return -1;
    }
}

void LineReader::stop() {
    in_.retire();
    // The flag also ends a next() that finds whole lines buffered and so would not reach the poll.
    stopped_.store(true, std::memory_order_release);
    wake_.Signal();
}

} // namespace hidcardcmd
