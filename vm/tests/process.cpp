/*
 * Runs a child program with its standard input and output on pipes, so that a test can talk to it
 * under time limits. Output collects in one buffer, from which ReadLine cuts lines; ReadUntil and
 * ReadAll are loops over ReadLine and so consume what they pass. Wait polls for the exit and
 * forgets the process id once the child is reaped, which Signal and the destructor rely on.
 */
#include "process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace vmtest {

using Clock = std::chrono::steady_clock;

Process::Process(const std::vector<std::string> &argv, bool withStderr) {
    int in[2], out[2];
    // Close-on-exec keeps the parent's ends out of the child, which would otherwise hold its own
    // input open and never see its end. The dup2 copies below lack the flag and survive.
    if (pipe2(in, O_CLOEXEC) != 0)
        return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (withStderr)
        posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // After a failed spawn Wait returns -1 and reads meet end of file.
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // While a copy of the output's write end stayed open here, reading could never reach end of
    // file.
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    signal(SIGPIPE, SIG_IGN); // a child that ended must not kill the test
}

Process::~Process() {
    if (pid_ > 0)
        Wait(std::chrono::milliseconds(0)); // reaps a child that has ended
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        Wait(std::chrono::seconds(5));
    }
    CloseInput();
    if (out_ >= 0)
        close(out_);
}

void Process::Signal(int sig) {
    if (pid_ > 0)
        kill(pid_, sig);
}

void Process::Write(const std::string &text) {
    std::size_t done = 0;
    while (in_ >= 0 && done < text.size()) {
        ssize_t n = write(in_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

void Process::CloseInput() {
    if (in_ >= 0)
        close(in_);
    in_ = -1;
}

// Lines already buffered are returned even when the time is up; an unterminated tail stays in the
// buffer for ReadAll.
bool Process::ReadLine(std::string &line, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    for (;;) {
        const auto nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return true;
        }
        if (eof_ || out_ < 0)
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{out_, POLLIN, 0};
        // A time-out or a signal both go round again, where the fixed deadline decides.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(out_, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            eof_ = true;
        else
            buffer_.append(buf, static_cast<std::size_t>(n));
    }
}

// Lines without the prefix are dropped, and one deadline covers the whole search.
bool Process::ReadUntil(const std::string &prefix, std::string &line,
                        std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (
        ReadLine(line, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now())))
        if (line.compare(0, prefix.size(), prefix) == 0)
            return true;
    return false;
}

// Ends at end of file or time-out alike, returning what came so far.
std::string Process::ReadAll(std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    std::string all, line;
    while (
        ReadLine(line, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now())))
        all += line + "\n";
    all += buffer_;
    buffer_.clear();
    return all;
}

// The status can be had once: a later call returns -1, as a time-out does. A child killed by
// SIGKILL gives 128 + 9 = 137.
int Process::Wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0)
        return -1;
    const auto end = Clock::now() + timeout;
    for (;;) {
        int status;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (r < 0 && errno != EINTR)
            return -1;
        // Checked after waitpid, so a zero timeout still makes one attempt.
        if (Clock::now() >= end)
            return -1;
        // No child-exit descriptor to wait on without a SIGCHLD handler.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace vmtest
