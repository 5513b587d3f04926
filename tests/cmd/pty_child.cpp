/*
 * Starts a program on a fresh pseudo-terminal and lets a test type into it, read its screen and
 * collect its exit. The constructor prepares everything, forks and executes; from then on the
 * parent talks to the master side. What the program prints gathers in seen_ through readSome(),
 * which expect(), saw() and a draining wait() share, so text read while waiting for one thing
 * stays searchable for the next. mark_ divides that buffer into what expect() has passed and what
 * is left. status_ stays negative until wait() has reaped the child, and the destructor relies on
 * it to decide whether to kill and reap.
 */
#include "pty_child.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace cmdtest {

PtyChild::PtyChild(const std::vector<std::string> &args, const std::string &simDir,
                   const std::vector<std::string> &env) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
        throw std::runtime_error("posix_openpt");
    const std::string slave = ptsname(master_);
    // O_NOCTTY keeps the terminal from becoming the test's own controlling terminal. Held open
    // here, it lets the settings be read even after the child has exited.
    slave_ = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC); // for settings()
    // 24 rows by 100 columns, set before fork() so that the program finds the size in place when
    // it starts.
    winsize size{24, 100, 0, 0};
    ioctl(master_, TIOCSWINSZ, &size);

    // Everything the child needs is made before fork(): after it, only
    // async-signal-safe calls run there.
    std::vector<std::string> childEnv{"TERM=xterm"};
    childEnv.insert(childEnv.end(), env.begin(), env.end());
    const ExecArgs exec(args, simDir, childEnv);
    sigset_t none;
    sigemptyset(&none);

    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork");
    if (pid_ == 0) {
        // TIOCSCTTY below needs a session leader without a controlling terminal. A freshly forked
        // child leads no process group, so setsid() can make it one.
        setsid();
        const int fd = open(slave.c_str(), O_RDWR);
        if (fd < 0)
            _exit(127);
        ioctl(fd, TIOCSCTTY, 0);
        for (int i = 0; i < 3; ++i)
            dup2(fd, i);
        // If open() returned 0, 1 or 2, fd is itself one of the standard streams and must stay
        // open.
        if (fd > 2)
            close(fd);
        // Ignored signals and the signal mask both survive execve(), so whatever the test process
        // set would otherwise carry over and could keep Ctrl-C or SIGTERM from the program.
        for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGQUIT})
            ::signal(sig, SIG_DFL);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(exec.program(), exec.argv(), exec.envp());
        _exit(127);
    }
}

PtyChild::~PtyChild() {
    if (pid_ > 0 && status_ < 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    close(master_);
    close(slave_);
}

void PtyChild::type(const std::string &keys) {
    std::size_t done = 0;
    while (done < keys.size()) {
        // A terminal may take fewer bytes than offered, so the loop goes on from the first byte
        // not yet written.
        const ssize_t n = ::write(master_, keys.data() + done, keys.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error("write to the terminal");
        done += static_cast<std::size_t>(n);
    }
}

bool PtyChild::readSome(std::chrono::steady_clock::time_point deadline) {
    pollfd p{master_, POLLIN, 0};
    // A timeout and a failed poll() both count as nothing read.
    if (poll(&p, 1, remainingMs(deadline)) <= 0)
        return false;
    char buf[4096];
    const ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) // EIO once the child closed the terminal
        return false;
    seen_.append(buf, static_cast<std::size_t>(n));
    return true;
}

bool PtyChild::expect(const std::string &text, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        // The buffer is searched before any read, so text that an earlier call already took in is
        // found without waiting.
        if (std::size_t at = seen_.find(text, mark_); at != std::string::npos) {
            // With "card 0> " found at 0, the mark moves to 8, and the next search for the prompt
            // needs a new one.
            mark_ = at + text.size();
            return true;
        }
        if (!readSome(deadline))
            return false;
    }
}

bool PtyChild::saw(const std::string &text, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (seen_.find(text) == std::string::npos)
        if (!readSome(deadline))
            return false;
    return true;
}

int PtyChild::wait(std::chrono::milliseconds bound, bool drain) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // A child can be reaped once, so later calls skip the loop and return the stored status.
    while (status_ < 0) {
        int st;
        const pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // An exit with 4 gives 4; death by SIGKILL (9) gives 128 + 9 = 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            break;
        }
        if (std::chrono::steady_clock::now() > deadline)
            return -1;
        // Keep the terminal drained so the child never blocks on it.
        if (!drain || !readSome(std::chrono::steady_clock::now() + 5ms))
            usleep(2000);
    }
    return status_;
}

void PtyChild::signal(int sig) {
    kill(pid_, sig);
}

termios PtyChild::settings() const {
    termios t{};
    tcgetattr(slave_, &t);
    return t;
}

} // namespace cmdtest
