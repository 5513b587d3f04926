/*
 * Runs child programs with their standard input and output on pipes. Start creates the child and
 * hands back the parent's two ends; a caller then either talks to it through ReadLine and finishes
 * with Stop, or leaves the whole session to RunWithInput, which feeds, reads, times and reaps it.
 * A child from Start has to be stopped once, which closes the pipes and collects its status.
 * Failures to start throw, while later ones show in the return values.
 */
#include "bench/spawn.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace bench {

namespace {

// The error comes in as an argument because posix_spawn returns its code instead of setting errno,
// and the closes before the call could change errno anyway.
[[noreturn]] void Fail(const std::string &what, int err) {
    throw std::runtime_error(what + ": " + strerror(err));
}

// A pipe may take only part of the data, so the loop goes on from where the last write ended. It
// relies on SIGPIPE being ignored: a write to an ended child then returns an error.
void WriteAll(int fd, const char *data, std::size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // the child stopped reading: it has ended
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

ssize_t ReadSome(int fd, char *buf, std::size_t size) {
    ssize_t n;
    do
        n = read(fd, buf, size);
    while (n < 0 && errno == EINTR);
    return n;
}

// Counts lines, and lines starting "OK", as the output streams by.
struct LineCounter {
    // Both fields live on between calls, so an OK split over two reads is still recognised.
    std::size_t column = 0;
    bool ok = false;
    void Feed(const char *p, std::size_t n, RunResult &r) {
        for (std::size_t i = 0; i < n; ++i) {
            const char ch = p[i];
            if (column == 0)
                ok = ch == 'O';
            else if (column == 1)
                ok = ok && ch == 'K';
            if (ch == '\n') {
                ++r.lines;
                // "OK" and a newline counts, with the newline at column 2; "O" alone does not. A
                // last line without a newline is not counted at all.
                r.okLines += ok && column >= 2;
                column = 0;
            } else {
                ++column;
            }
        }
    }
};

int WaitChild(int pid, rusage *usage) {
    // Stays -1 if the wait fails, which Exited0 does not take for a normal exit.
    int status = -1;
    while (wait4(pid, &status, 0, usage) < 0 && errno == EINTR) {
    }
    return status;
}

} // namespace

bool RunResult::Exited0() const {
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Looks beside the running executable, whatever the working directory. An empty result means no
// such program is there, and Start then fails on it.
std::string SiblingProgram(const char *name) {
    char self[PATH_MAX];
    // readlink adds no terminator, so one byte is kept free for it.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return {};
    self[n] = '\0';
    std::string dir(self);
    dir.resize(dir.rfind('/') + 1);
    std::string path = dir + name;
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? path : std::string();
}

Child Start(const std::vector<std::string> &argv, int extraFd) {
    int in[2], out[2];
    // Close-on-exec keeps the parent's ends out of every child: one holding a copy of a write end
    // would keep the reader from ever seeing end of input. The dup2 copies below do not carry the
    // flag.
    if (pipe2(in, O_CLOEXEC) < 0)
        Fail("pipe", errno);
    if (pipe2(out, O_CLOEXEC) < 0)
        Fail("pipe", errno);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (extraFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, extraFd, 3);
    // This program ignores SIGPIPE; the child gets the default back.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid;
    int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The child has its own copies now. With out[1] left open here, reads of the output would
    // never end.
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        Fail("posix_spawn " + argv[0], rc);
    }
    return Child{pid, in[1], out[0]};
}

// Reads byte by byte so that nothing after the newline is lost to the next call. The timeout holds
// for each byte, not for the line, and on failure line keeps what came so far.
bool ReadLine(Child &child, std::string &line, int timeoutMs) {
    line.clear();
    char ch;
    for (;;) {
        pollfd p{child.out, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0 || ReadSome(child.out, &ch, 1) != 1)
            return false;
        if (ch == '\n')
            return true;
        line += ch;
    }
}

int Stop(Child &child) {
    // Closing its input tells the child to finish. The output is then drained, since a child
    // blocked on a full pipe could not exit and the wait would hang.
    close(child.in);
    char buf[4096];
    while (ReadSome(child.out, buf, sizeof buf) > 0) {
    }
    close(child.out);
    return WaitChild(child.pid, nullptr);
}

RunResult RunWithInput(const std::vector<std::string> &argv, const std::string &input,
                       int extraFd) {
    RunResult r;
    const auto start = std::chrono::steady_clock::now();
    Child child = Start(argv, extraFd);
    // Fed from a second thread: if one thread wrote everything first, the child could block on its
    // full output pipe and stop reading.
    std::thread feeder([&] {
        WriteAll(child.in, input.data(), input.size());
        close(child.in);
    });
    LineCounter counter;
    char buf[65536];
    const auto deadline = start + std::chrono::seconds(kTimeoutSeconds);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{child.out, POLLIN, 0};
        // The time left is worked out anew each round, so steady output does not extend the limit.
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0) {
            kill(child.pid, SIGKILL); // a child that hangs must not hang the benchmarks
            r.timedOut = true;
            break;
        }
        ssize_t n = ReadSome(child.out, buf, sizeof buf);
        if (n <= 0)
            break;
        if (r.head.size() < 400)
            r.head.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), 400));
        counter.Feed(buf, static_cast<std::size_t>(n), r);
    }
    close(child.out);
    // The feeder ends even after a kill, because its write fails once the child's end of the pipe
    // is gone.
    feeder.join();
    rusage usage{};
    r.status = WaitChild(child.pid, &usage);
    // Taken after the wait, so the child's exit is part of the time.
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.maxRssKb = usage.ru_maxrss;
    return r;
}

} // namespace bench
