// Line input with the semantics of fgets() and a 1024-byte buffer, in a
// form another thread can end at once.
#ifndef HIDCARDCMD_LINE_READER_H
#define HIDCARDCMD_LINE_READER_H

#include "common/wake_fd.h"
#include "stream_fd.h"

#include <atomic>
#include <cstddef>

namespace hidcardcmd {

constexpr std::size_t kLineBufferSize = 1024; // a line holds at most 1023 bytes

// Where the command loop takes its lines from.
class Input {
  public:
    virtual ~Input() = default;
    // The next line, NUL-terminated in line; its length, or -1 when the
    // input ended or stop() was called.
    virtual long next(char (&line)[kLineBufferSize]) = 0;
    // Ends the input from any thread: a next() that waits returns -1 at once.
    virtual void stop() = 0;
};

class LineReader : public Input {
  public:
    // Reads from fd (a terminal, pipe, socket or file).  ok() is false when
    // the wake-up descriptor could not be made.
    explicit LineReader(int fd);
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;

    bool ok() const { return wake_.IsOpen(); }

    // The next line, as fgets() with kLineBufferSize bytes gives it: up to
    // and including its newline, at most 1023 bytes, NUL-terminated in
    // line; a last line without a newline counts.  Returns its length, or
    // -1 at end of input, on a read error, or once stop() was called
    // (lines read but not yet returned are then dropped).
    // A read never waits: another process that shares the input and takes
    // its bytes first only sends next() back to its poll.
    long next(char (&line)[kLineBufferSize]) override;

    // Ends the input from any thread: /dev/null takes the place of the
    // descriptor (its number is never freed for reuse) and a next() that
    // waits returns -1 at once.
    void stop() override;

  private:
    std::size_t lineEnd();        // length of the buffered line, 0 if none yet
    std::size_t scanLine() const; // the same, searched for
    bool fill();                  // read more; false at end, error or stop

    StreamFd in_;
    hidcard_common::WakeFd wake_;
    std::atomic<bool> stopped_{false};
    bool ended_ = false; // end of input or read error seen (sticky, as in stdio)
    std::size_t begin_ = 0, end_ = 0;
    std::size_t found_ = 0; // length of the line at begin_ once found, else 0
    char buf_[65536];
};

} // namespace hidcardcmd

#endif
