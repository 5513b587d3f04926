// Line input with the semantics of fgets() and a 1024-byte buffer, in a
// form another thread can end at once.
#ifndef HIDCARDCMD_LINE_READER_H
#define HIDCARDCMD_LINE_READER_H

#include <atomic>
#include <cstddef>

namespace hidcardcmd {

constexpr std::size_t kLineBufferSize = 1024; // a line holds at most 1023 bytes

class LineReader {
  public:
    // Reads from fd (a terminal, pipe or file).  ok() is false when the
    // wake-up descriptor could not be made.
    explicit LineReader(int fd);
    ~LineReader();
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;

    bool ok() const { return wakeFd_ >= 0; }

    // The next line, as fgets() with kLineBufferSize bytes gives it: up to
    // and including its newline, at most 1023 bytes, NUL-terminated in
    // line; a last line without a newline counts.  Returns its length, or
    // -1 at end of input, on a read error, or once stop() was called
    // (lines read but not yet returned are then dropped).
    long next(char (&line)[kLineBufferSize]);


    // Ends the input from any thread: /dev/null takes the place of the
    // descriptor (its number is never freed for reuse) and a next() that
    // waits returns -1 at once.
    void stop();

  private:
    std::size_t lineEnd();        // length of the buffered line, 0 if none yet
    std::size_t scanLine() const; // the same, searched for
    bool fill();                  // read more; false at end, error or stop

    int fd_;
    int wakeFd_;
    std::atomic<bool> stopped_{false};
    bool ended_ = false; // end of input or read error seen (sticky, as in stdio)
    std::size_t begin_ = 0, end_ = 0;
    std::size_t found_ = 0; // length of the line at begin_ once found, else 0
    char buf_[65536];
};

} // namespace hidcardcmd

#endif
