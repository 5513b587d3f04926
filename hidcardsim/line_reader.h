// Lines from a descriptor that is read only when poll says it is readable:
// standard input or the control FIFO.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace hidcardsim {

class LineReader {
  public:
    // Longest line kept; a longer one is handed on as too long, unread.
    static constexpr std::size_t kMaxLine = 4096;
    using OnLine = std::function<void(std::string_view line, bool tooLong)>;

    // One read(2) of what is there; every complete line goes to onLine
    // without its newline.  At end of input (or a read error) an unfinished
    // last line goes too, and the result is false.
    bool ReadFrom(int fd, const OnLine &onLine);

  private:
    void Finish(const OnLine &onLine);

    std::string line_;
    bool tooLong_ = false;
};

} // namespace hidcardsim
