/*
 * Splits what a descriptor delivers into lines, keeping an unfinished line from one read to the
 * next.
 */
#include "hidcardsim/line_reader.h"

#include <cerrno>
#include <unistd.h>

namespace hidcardsim {

void LineReader::Finish(const OnLine &onLine) {
    onLine(line_, tooLong_);
    line_.clear();
    tooLong_ = false;
}

bool LineReader::ReadFrom(int fd, const OnLine &onLine) {
    char buf[4096];
    ssize_t n;
    do
        n = read(fd, buf, sizeof buf);
    while (n < 0 && errno == EINTR);
    // Nothing there yet is not the end of input.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return true;
    if (n <= 0) {
        if (!line_.empty() || tooLong_)
            Finish(onLine);
        return false;
    }
    // The excess of an overlong line is dropped up to its newline; the following line is read
    // normally.
    for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == '\n')
            Finish(onLine);
        else if (line_.size() < kMaxLine)
            line_.push_back(buf[i]);
        else
            tooLong_ = true;
    }
    return true;
}

} // namespace hidcardsim
