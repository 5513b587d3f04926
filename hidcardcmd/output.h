// Whole-line output of hidcardcmd.  A line is built in a fixed buffer and
// handed to Output in one piece, so a monitor line never splits a reply.
#ifndef HIDCARDCMD_OUTPUT_H
#define HIDCARDCMD_OUTPUT_H

#include <charconv>
#include <cstddef>
#include <cstring>
#include <pthread.h>
#include <string_view>

namespace hidcardcmd {

// One line under construction, without its newline.  Text beyond the
// buffer is cut off (no line of the program comes near it).
class Line {
  public:
    Line() {} // user-provided: Line() must not zero the whole buffer
    Line &text(std::string_view s) {
        const std::size_t n = s.size() < kCapacity - len_ ? s.size() : kCapacity - len_;
        memcpy(buf_ + len_, s.data(), n);
        len_ += n;
        return *this;
    }
    Line &num(long v) {
        len_ = static_cast<std::size_t>(std::to_chars(buf_ + len_, buf_ + kCapacity, v).ptr - buf_);
        return *this;
    }
    Line &hex2(unsigned v); // two lowercase hexadecimal digits
    std::string_view view() const { return {buf_, len_}; }
    // The line with its newline (kept room for in the buffer).
    std::string_view terminated() {
        buf_[len_] = '\n';
        return {buf_, len_ + 1};
    }

  private:
    static constexpr std::size_t kCapacity = 2048;
    char buf_[kCapacity + 1]; // the newline fits beyond kCapacity
    std::size_t len_ = 0;
};

// The program's standard output.  Lines are appended under a small lock and
// written out with as few write() calls as possible: flush() writes all
// that is pending.  The command loop flushes before it waits for input or
// for the card; the monitor flushes after each of its lines.
class Output {
  public:
    explicit Output(int fd);
    ~Output();
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    void put(Line &line);      // append line and newline
    void putFlush(Line &line); // append, then write everything pending
    void flush();

  private:
    void appendLocked(std::string_view s);
    void writeLocked();

    static constexpr std::size_t kBufferSize = 16384;
    pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
    int fd_;
    bool broken_ = false; // a write failed for good: drop what follows
    std::size_t len_ = 0;
    char buf_[kBufferSize];
};

} // namespace hidcardcmd

#endif
