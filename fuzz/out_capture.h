// The program's output caught in memory, and the one rule every line of it
// keeps: it begins with one of the program's keywords.
#pragma once

#include "fuzz_check.h"

#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>

namespace hidfuzz {

class Capture {
  public:
    Capture() : fd_(memfd_create("hidcardcmd-output", MFD_CLOEXEC)) {
        FUZZ_CHECK(fd_ >= 0, "no memfd");
    }
    ~Capture() { close(fd_); }
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;

    int fd() const { return fd_; }

    // Everything written since the last call; the file is emptied.
    std::string Take() {
        std::string text;
        char buf[8192];
        ssize_t n;
        lseek(fd_, 0, SEEK_SET);
        while ((n = read(fd_, buf, sizeof buf)) > 0)
            text.append(buf, static_cast<std::size_t>(n));
        FUZZ_CHECK(ftruncate(fd_, 0) == 0, "ftruncate");
        lseek(fd_, 0, SEEK_SET);
        return text;
    }

  private:
    int fd_;
};

// Every line is whole and begins with a keyword, alone or followed by a blank.
inline void CheckLines(const std::string &text, std::initializer_list<std::string_view> keywords) {
    FUZZ_CHECK(text.empty() || text.back() == '\n', "the output ends inside a line");
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        const std::string_view line(text.data() + at, end - at);
        bool ok = false;
        for (std::string_view k : keywords)
            ok = ok || (line.starts_with(k) && (line.size() == k.size() || line[k.size()] == ' '));
        FUZZ_CHECK(ok, "line without a keyword: '%.*s'", static_cast<int>(line.size()),
                   line.data());
        at = end + 1;
    }
}

} // namespace hidfuzz
