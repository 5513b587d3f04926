/*
 * Starts hidcardcmd with pipes on its standard input and output and lets a test talk to it, signal
 * it and collect its exit status. The reading methods share one buffer, which fill() extends and
 * line(), linesUntil() and rest() take from, so mixed calls see the output in order. A bound is
 * turned into one deadline at the start of a call, and repeated polls use up what is left of it.
 * runCmd() shows the usual order: input, end of input, output, then status.
 */
#include "child.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace cmdtest {

namespace {

// A child that ended must not kill the test with SIGPIPE when it is written
// to; the write fails instead.
[[maybe_unused]] const bool sigpipeIgnoredHere = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

// The message comes from errno, so nothing that may change errno can run between the failing call
// and this one.
void check(bool ok, const char *what) {
    if (!ok)
        throw std::runtime_error(std::string(what) + ": " + strerror(errno));
}

} // namespace

int remainingMs(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll() wait forever, hence the 0. Part of a millisecond is cut
    // off: 0.9 ms left also gives 0.
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

ExecArgs::ExecArgs(const std::vector<std::string> &args, const std::string &simDir,
                   const std::vector<std::string> &env) {
    args_.push_back(std::string(HIDCARD_BIN_DIR) + "/hidcardcmd");
    args_.insert(args_.end(), args.begin(), args.end());
    std::vector<std::string> set = env;
    set.push_back("HIDCARD_SIM_DIR=" + simDir);
    // Names are compared with their "=", so HIDCARD_SIM_DIR replaces its own entry but leaves one
    // named HIDCARD_SIM_DIR2 alone.
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        bool replaced = false;
        for (const std::string &s : set)
            replaced = replaced || entry.starts_with(s.substr(0, s.find('=') + 1));
        if (!replaced)
            env_.emplace_back(entry);
    }
    env_.insert(env_.end(), set.begin(), set.end());
    // The pointers lead into the strings, so they are taken only once both vectors are complete; a
    // later push_back could move the strings.
    auto pointTo = [](std::vector<std::string> &strings, std::vector<char *> &pointers) {
        for (std::string &s : strings)
            pointers.push_back(s.data());
        pointers.push_back(nullptr);
    };
    pointTo(args_, argv_);
    pointTo(env_, envp_);
}

Child::Child(const ChildSetup &setup) {
    int in[2] = {-1, -1}, out[2];
    if (setup.stdinPipe)
        check(pipe2(in, O_CLOEXEC) == 0, "pipe2");
    // Close-on-exec leaves the child only the copies that dup2 makes on 0 and 1. If it also held
    // the write end of its own input, it would never see end of input.
    check(pipe2(out, O_CLOEXEC) == 0, "pipe2");

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (setup.stdinPipe)
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    else if (setup.stdinFd >= 0)
        posix_spawn_file_actions_adddup2(&fa, setup.stdinFd, 0);
    else
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // File actions run in the order they were added, so closing 0 or 1 here undoes the redirection
    // above.
    for (int fd : setup.closeInChild)
        posix_spawn_file_actions_addclose(&fa, fd);

    // Signals the test process ignores or blocks must not reach the child so
    // (this process ignores SIGPIPE, see below).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // An ignored signal stays ignored across exec, so leaving SIGPIPE out of the reset set is
    // enough to pass it on.
    if (setup.sigpipeIgnored)
        sigdelset(&all, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const ExecArgs exec(setup.args, setup.simDir);
    int rc = posix_spawn(&pid_, exec.program(), &fa, &attr, exec.argv(), exec.envp());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (setup.stdinPipe)
        close(in[0]);
    // While this process held a write end, reading would never reach end of output.
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    // posix_spawn() returns its error number, and check() reads errno.
    if (rc != 0) {
        errno = rc;
        check(false, "posix_spawn");
    }
}

// A status of 0 or more means that wait() has already reaped the child; its pid may then belong to
// another process and must not be killed.
Child::~Child() {
    if (pid_ > 0 && status_ < 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0)
        close(in_);
    if (out_ >= 0)
        close(out_);
}

void Child::write(const std::string &text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(in_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        check(n > 0, "write to hidcardcmd");
        done += static_cast<std::size_t>(n);
    }
}

// Unlike write(), a failure is returned, with errno as the failed call left it for the caller to
// examine.
bool Child::offer(const std::string &text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(in_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void Child::closeInput() {
    if (in_ >= 0)
        close(in_);
    in_ = -1;
}

// Marking the output as ended keeps fill() off the closed descriptor; lines already buffered can
// still be taken.
void Child::closeOutput() {
    if (out_ >= 0)
        close(out_);
    out_ = -1;
    outEnded_ = true;
}

void Child::signal(int sig) {
    kill(pid_, sig);
}

bool Child::fill(std::chrono::steady_clock::time_point deadline) {
    if (outEnded_)
        return false;
    pollfd p{out_, POLLIN, 0};
    int n = poll(&p, 1, remainingMs(deadline));
    if (n <= 0)
        return false;
    char buf[65536];
    // poll() also returns when the child has closed its end; read() then gives 0, which marks the
    // end.
    ssize_t got = read(out_, buf, sizeof buf);
    if (got <= 0) {
        outEnded_ = true;
        return false;
    }
    buffered_.append(buf, static_cast<std::size_t>(got));
    return true;
}

std::optional<std::string> Child::line(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        // The buffer is searched before the deadline counts, so a buffered line is returned even
        // with no time left. Of "OK\nSTAT" only "OK" is returned; "STAT" stays for rest().
        if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
            std::string l = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return l;
        }
        if (!fill(deadline))
            return std::nullopt;
    }
}

std::optional<std::vector<std::string>>
Child::linesUntil(const std::function<bool(const std::string &)> &pred,
                  std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::vector<std::string> lines;
    for (;;) {
        auto l = line(std::chrono::milliseconds(remainingMs(deadline)));
        if (!l)
            return std::nullopt;
        lines.push_back(*l);
        if (pred(*l))
            return lines;
    }
}

std::string Child::rest(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (fill(deadline)) {
    }
    std::string all;
    all.swap(buffered_);
    return all;
}

int Child::wait(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (status_ < 0) {
        int st;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // Exit status 3 gives 3, and death by SIGTERM (15) gives 143. The value is kept, so
            // later calls return it without another waitpid().
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        usleep(2000); // polling the child's end; the bound decides nothing here
    }
    return status_;
}

std::vector<std::string> Result::lines() const {
    std::vector<std::string> result;
    std::size_t start = 0;
    for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
        result.push_back(out.substr(start, nl - start));
    // Text after the last newline counts as a line: "OK\nSTAT" gives two, "OK\n" one.
    if (start < out.size())
        result.push_back(out.substr(start));
    return result;
}

Result runCmd(const std::vector<std::string> &args, const std::string &simDir,
              const std::string &input) {
    Child child({args, simDir});
    // A program that ends before it reads its input (no card, say) closes
    // the pipe: its status and output tell what happened, not the write.
    if (!input.empty() && !child.offer(input)) {
        EXPECT_EQ(errno, EPIPE) << "write to hidcardcmd";
    }
    child.closeInput();
    Result r;
    // The output is drained before waiting, since a child blocked on a full pipe would not end.
    r.out = child.rest(20s);
    r.status = child.wait(20s);
    return r;
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hidcardcmd-test.XXXXXX").string();
    // mkdtemp() writes the final name over the X's in place.
    check(mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form reports failure without throwing, which a destructor must not do.
    std::filesystem::remove_all(path_, ec);
}

} // namespace cmdtest
