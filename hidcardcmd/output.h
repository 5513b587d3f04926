// Whole-line output of hidcardcmd.  A line is built in a fixed buffer and
// handed to Output in one piece, so a monitor line never splits a reply.
#ifndef HIDCARDCMD_OUTPUT_H
#define HIDCARDCMD_OUTPUT_H

#include "stream_fd.h"

#include <charconv>
#include <cstddef>
#include <cstring>
#include <pthread.h>
#include <string>
#include <string_view>

namespace hidcardcmd {

// One line under construction, without its newline.  It is built in a fixed
// buffer; a line too long for it (a -c command may echo a word of any length)
// goes on in a string, the one case that allocates.
class Line {
  public:
    Line() {} // user-provided: Line() must not zero the whole buffer
    Line &text(std::string_view s) {
        if (overflow_.empty() && s.size() <= kCapacity - len_) {
            memcpy(buf_ + len_, s.data(), s.size());
            len_ += s.size();
        } else {
            if (overflow_.empty())
                overflow_.assign(buf_, len_);
            overflow_.append(s);
        }
        return *this;
    }
    Line &num(long v) {
        char digits[24];
        return text({digits, static_cast<std::size_t>(
                                 std::to_chars(digits, digits + sizeof digits, v).ptr - digits)});
    }
    Line &hex2(unsigned v); // two lowercase hexadecimal digits
    // s with each control character shown as \t, \n, \r or \xHH, so an
    // echoed word never breaks the line.
    Line &escaped(std::string_view s);
    std::string_view view() const {
        return overflow_.empty() ? std::string_view{buf_, len_} : std::string_view{overflow_};
    }
    // The line with its newline.
    std::string_view terminated() {
        if (!overflow_.empty()) {
            overflow_ += '\n';
            return overflow_;
        }
        buf_[len_] = '\n';
        return {buf_, len_ + 1};
    }

  private:
    static constexpr std::size_t kCapacity = 2048;
    char buf_[kCapacity + 1]; // the newline fits beyond kCapacity
    std::size_t len_ = 0;
    std::string overflow_;
};

// The program's standard output.  Lines are appended under a small lock and
// written out with as few write() calls as possible: flush() writes all
// that is pending.  The command loop flushes after each reply; the monitor
// after each of its lines.  A write that would block waits in poll(), and
// gives the output up once SIGINT or SIGTERM came, so a reader that went
// away never holds the program.
class Output {
  public:
    explicit Output(int fd);
    ~Output();
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    void put(Line &line);      // append line and newline
    void putFlush(Line &line); // append, then write everything pending
    void flush();
    void writeText(std::string_view s); // append s as it is and write it out

  private:
    void appendLocked(std::string_view s);
    void writeLocked();

    static constexpr std::size_t kBufferSize = 16384;
    pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
    StreamFd fd_;
    bool broken_ = false; // a write failed for good: drop what follows
    std::size_t len_ = 0;
    char buf_[kBufferSize];
};

} // namespace hidcardcmd

#endif
