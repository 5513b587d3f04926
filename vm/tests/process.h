// A program of the tree run as a child process, with pipes on its standard
// input and output, for tests that talk to it line by line.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vmtest {

class Process {
  public:
    // Runs argv[0] found through PATH; standard error stays the test's, or
    // joins standard output.
    explicit Process(const std::vector<std::string> &argv, bool withStderr = false);
    ~Process(); // kills the child if it still runs
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    bool started() const { return pid_ > 0; }
    void Write(const std::string &text);
    void CloseInput();
    // The next line of output without its newline; false at end of output
    // or after `timeout`.
    bool ReadLine(std::string &line, std::chrono::milliseconds timeout);
    // Lines until one starts with `prefix` (returned in `line`).
    bool ReadUntil(const std::string &prefix, std::string &line, std::chrono::milliseconds timeout);
    // Everything up to the end of output.
    std::string ReadAll(std::chrono::milliseconds timeout);
    // Exit status (128 + signal when killed), or -1 after `timeout`.
    int Wait(std::chrono::milliseconds timeout);
    void Signal(int sig);

  private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
    bool eof_ = false;
};

} // namespace vmtest
