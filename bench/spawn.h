// Child programs of the benchmarks: started with posix_spawn, standard input
// fed from a buffer and standard output read to its end through pipes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

// A program built beside this one; empty when it was not built.
std::string SiblingProgram(const char *name);

struct RunResult {
    int status = -1;         // as waitpid gives it
    double seconds = 0;      // wall time from start to exit
    long maxRssKb = 0;       // peak resident set size
    std::size_t lines = 0;   // lines written to standard output
    std::size_t okLines = 0; // of them, those that begin with "OK"
    std::string head;        // the first few hundred bytes of the output
    bool timedOut = false;   // killed after kTimeoutSeconds
    bool Exited0() const;
};

inline constexpr int kTimeoutSeconds = 120;

// A started child: its pid, the write end of its standard input and the read
// end of its standard output.
struct Child {
    int pid = -1;
    int in = -1;
    int out = -1;
};

// Starts argv with pipes on its standard input and output and extraFd (if
// not -1) as its descriptor 3.  Standard error is this program's.
Child Start(const std::vector<std::string> &argv, int extraFd = -1);
// Reads one line of the child's output (without its newline); false at end
// of output or after the timeout.
bool ReadLine(Child &child, std::string &line, int timeoutMs);
// Closes the child's input, drains its output and waits for it.
int Stop(Child &child);

// Runs argv (as Start does) with input on its standard input, to its end.
RunResult RunWithInput(const std::vector<std::string> &argv, const std::string &input,
                       int extraFd = -1);

} // namespace bench
