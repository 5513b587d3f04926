// hidcardcmd on a pseudo-terminal, as a person runs it: the terminal is its
// standard input, output and error and its controlling terminal, so typed
// control characters (Ctrl-C) reach it as they would from a keyboard.
#ifndef TESTS_CMD_PTY_CHILD_H
#define TESTS_CMD_PTY_CHILD_H

#include "child.h"

#include <string>
#include <termios.h>
#include <vector>

namespace cmdtest {

class PtyChild {
  public:
    // env: extra NAME=value entries (HIDCARD_SIM_DIR is set from simDir).
    PtyChild(const std::vector<std::string> &args, const std::string &simDir,
             const std::vector<std::string> &env = {});
    ~PtyChild(); // kills and reaps a child still running
    PtyChild(const PtyChild &) = delete;
    PtyChild &operator=(const PtyChild &) = delete;

    void type(const std::string &keys); // what the keyboard sends
    // Reads the screen's byte stream until text appears after the point the
    // last successful expect() stopped at; false when the bound is over.
    bool expect(const std::string &text, std::chrono::milliseconds bound = kPrompt);
    // Whether text appears anywhere on the screen since the start, waiting
    // for it up to bound; the point of expect() stays.
    bool saw(const std::string &text, std::chrono::milliseconds bound = kPrompt);
    // Everything read since that point (for messages).
    std::string unseen() const { return seen_.substr(mark_); }
    // Its exit status (128 + signal when killed), -1 after the bound.  With
    // drain, what it prints meanwhile is read, so it never waits on the
    // terminal; without, the terminal stays as full as it is.
    int wait(std::chrono::milliseconds bound = kPrompt, bool drain = true);
    void signal(int sig);
    pid_t pid() const { return pid_; }
    // The terminal's settings as the program leaves them.
    termios settings() const;

  private:
    bool readSome(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int master_ = -1, slave_ = -1;
    int status_ = -1;
    std::string seen_;
    std::size_t mark_ = 0;
};

} // namespace cmdtest

#endif
