// hidcardcmd as a child process with pipes on its standard input and output,
// for the tests.  Every wait is bounded.
#ifndef TESTS_CMD_CHILD_H
#define TESTS_CMD_CHILD_H

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace cmdtest {

using namespace std::chrono_literals;

// A generous bound for anything that should happen "at once".
constexpr std::chrono::milliseconds kPrompt = 5s;

struct ChildSetup {
    std::vector<std::string> args;      // after the program name
    std::string simDir;                 // HIDCARD_SIM_DIR for the child
    bool stdinPipe = true;              // else stdinFd, or /dev/null when that is -1
    int stdinFd = -1;                   // the child's standard input (a file, a terminal)
    std::vector<int> closeInChild = {}; // descriptors the child starts without (0..2)
    bool sigpipeIgnored = false;        // start it with SIGPIPE ignored, as some shells do
};

// hidcardcmd's path, argument vector and environment as execve() takes
// them: this process's environment with HIDCARD_SIM_DIR=simDir and the
// NAME=value entries of env in place of their names.
class ExecArgs {
  public:
    ExecArgs(const std::vector<std::string> &args, const std::string &simDir,
             const std::vector<std::string> &env = {});
    ExecArgs(const ExecArgs &) = delete;
    ExecArgs &operator=(const ExecArgs &) = delete;
    const char *program() const { return args_[0].c_str(); }
    char *const *argv() const { return argv_.data(); }
    char *const *envp() const { return envp_.data(); }

  private:
    std::vector<std::string> args_, env_;
    std::vector<char *> argv_, envp_;
};

class Child {
  public:
    explicit Child(const ChildSetup &setup);
    ~Child(); // kills and reaps a child still running
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    void write(const std::string &text);
    // Writes what the child takes; false when it closed its input (errno set).
    bool offer(const std::string &text);
    // to its standard input
    void closeInput();
    void closeOutput(); // as a reader such as "head -1" does once it is done
    pid_t pid() const { return pid_; }
    void signal(int sig);

    // The next whole line of its standard output (without the newline), or
    // nothing at end of output or when the bound is over.
    std::optional<std::string> line(std::chrono::milliseconds bound = kPrompt);
    // Lines until one satisfies pred (that one included); nothing if the
    // output ends or the bound is over first.
    std::optional<std::vector<std::string>>
    linesUntil(const std::function<bool(const std::string &)> &pred,
               std::chrono::milliseconds bound = kPrompt);
    // Everything up to the end of its output.
    std::string rest(std::chrono::milliseconds bound = kPrompt);

    // Its exit status (128 + signal number when killed), or -1 when it is
    // still running after the bound.
    int wait(std::chrono::milliseconds bound = kPrompt);

  private:
    bool fill(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    bool outEnded_ = false;
    int status_ = -1;
    std::string buffered_;
};

// Runs hidcardcmd with the given input (closed afterwards) to its end.
struct Result {
    std::string out;
    int status;
    std::vector<std::string> lines() const;
};
Result runCmd(const std::vector<std::string> &args, const std::string &simDir,
              const std::string &input = "");

// Milliseconds left until deadline, for poll(); 0 once it passed.
int remainingMs(std::chrono::steady_clock::time_point deadline);

// A private directory, removed with everything in it at the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

} // namespace cmdtest

#endif
