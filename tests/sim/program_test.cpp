// The hidcardsim program as a process: its two modes, exit statuses,
// signals, descriptors, the control FIFO and the report log.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Handed to posix_spawn, so the emulator starts with the test's own environment.
extern char **environ;

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Bounds the helpers' waits. They return as soon as the awaited thing happens, so a large value
// costs time just when something fails.
constexpr int kWaitMs = 5000;
const std::string kProgram = HIDCARD_BIN_DIR "/hidcardsim";

bool Exists(const std::string &path) {
    struct stat st;
    // lstat doesn't follow links, so a dangling symbolic link still counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

// hidcardsim with pipes on its standard input, output and error.
class Sim {
  public:
    explicit Sim(std::vector<std::string> args) {
        int in[2], out[2], err[2];
        // The child keeps the copies dup2 makes as 0 to 2, and the originals close at exec.
        // Otherwise it would hold the write end of its own input and never read an end of file
        // there.
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        args.insert(args.begin(), kProgram);
        std::vector<char *> argv;
        // The pointers go into the strings of args, so the program name had to be inserted before
        // this: a later insert could move them.
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, kProgram.c_str(), &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        // The child's ends are closed on this side too; while this process held out[1] or err[1],
        // reading would not reach end of file.
        close(in[0]);
        close(out[1]);
        close(err[1]);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
    }
    ~Sim() {
        // pid_ is -1 once Wait has collected the process, and kill with -1 would signal every
        // process the user may signal.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {in_, out_, err_})
            if (fd >= 0)
                close(fd);
    }

    pid_t Pid() const { return pid_; }
    void Say(const std::string &text) {
        ASSERT_EQ(write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void CloseInput() {
        close(in_);
        in_ = -1;
    }
    std::string OutLine() { return Line(out_, outBuf_); }
    std::string ErrLine() { return Line(err_, errBuf_); }
    std::string AllOut() {
        std::string all;
        // An empty string can be an empty line or the end, so outEof_ decides. A last line without
        // a newline is still kept, and the call after it returns empty.
        for (std::string l = OutLine(); !l.empty() || !outEof_; l = OutLine())
            all += l + "\n";
        return all;
    }

    // The exit status, as a shell gives it; -1 if it does not end in time.
    int Wait() {
        for (int i = 0; i < kWaitMs / 5; ++i) {
            int ws;
            if (waitpid(pid_, &ws, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFSIGNALED(ws) ? 128 + WTERMSIG(ws) : WEXITSTATUS(ws);
            }
            std::this_thread::sleep_for(5ms);
        }
        return -1;
    }

  private:
    // One line without its newline; empty at end of file.
    std::string Line(int fd, std::string &buf) {
        for (;;) {
            // One read may bring several lines, so what is buffered is served before waiting for
            // more.
            const auto nl = buf.find('\n');
            if (nl != std::string::npos) {
                std::string line = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                return line;
            }
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, kWaitMs) != 1) {
                ADD_FAILURE() << "no line from hidcardsim; have \"" << buf << "\"";
                return {};
            }
            char chunk[512];
            const ssize_t n = read(fd, chunk, sizeof chunk);
            // End of file or an error: what is left counts as a line. The swap empties buf, so the
            // next call at the end returns an empty string.
            if (n <= 0) {
                if (fd == out_)
                    outEof_ = true;
                std::string rest;
                rest.swap(buf);
                return rest;
            }
            buf.append(chunk, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string outBuf_, errBuf_;
    bool outEof_ = false;
};

int Connect(const std::string &path) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0)
        << path << ": " << std::strerror(errno);
    return fd;
}

// Reads input reports until one satisfies `want`; false at end of file or
// after the bound.
template <class Want> bool ReadUntil(int fd, Want want) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        // Short waits let the loop look at the overall bound while the card is silent.
        if (poll(&p, 1, 100) != 1)
            continue;
        std::uint8_t buf[64];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        if (want(Bytes(buf, buf + n)))
            return true;
    }
    return false;
}

// Reads and drops the reports still queued, since the end of file comes behind them. An error on
// the connection counts as the end too.
bool SeesEndOfFile(int fd) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kWaitMs) != 1)
            return false;
        std::uint8_t buf[64];
        if (recv(fd, buf, sizeof buf, 0) <= 0)
            return true;
    }
}

// A writer of the control FIFO; fails rather than blocks when the emulator
// does not open it for reading again in time.
void WriteFifo(const std::string &path, const std::string &text) {
    int fd = -1;
    for (int i = 0; i < kWaitMs / 5 && fd < 0; ++i) {
        // Without O_NONBLOCK this open would block until a reader comes; with it the call fails
        // with ENXIO and can be tried again.
        fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && errno == ENXIO) // no reader at the moment
            std::this_thread::sleep_for(5ms);
        else if (fd < 0)
            break;
    }
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
}

// The shell itself looks at the sockets and the FIFO, because the directory is gone once the
// command has ended. Its last chain of tests gives the exit status, which the emulator passes on.
// In a socket's name the card number follows 55F and the last part is that number plus one, so
// card 2 is 55F2.0003.
TEST(SimProgram, CommandModeExportsItsDirectoryAndRemovesIt) {
    Sim sim({"-c", "0,2", "--", "sh", "-c",
             "echo \"$HIDCARD_SIM_DIR\"; echo \"$HIDCARD_SIM_CONTROL\";"
             "test -S \"$HIDCARD_SIM_DIR/0003:10CF:55F0.0001\" &&"
             "test -S \"$HIDCARD_SIM_DIR/0003:10CF:55F2.0003\" &&"
             "! test -e \"$HIDCARD_SIM_DIR/0003:10CF:55F1.0002\" &&"
             "test -p \"$HIDCARD_SIM_CONTROL\""});
    const std::string dir = sim.OutLine();
    const std::string control = sim.OutLine();
    EXPECT_EQ(control, dir + "/control");
    EXPECT_EQ(sim.Wait(), 0);
    // Without this an empty name would pass the next check, as lstat fails on it.
    EXPECT_FALSE(dir.empty());
    EXPECT_FALSE(Exists(dir));
}

TEST(SimProgram, ServesInAGivenDirectoryAndLeavesIt) {
    char tmpl[] = "/tmp/simdir.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    Sim sim({"-d", dir, "-c", "3", "--", "sh", "-c",
             "echo \"$HIDCARD_SIM_DIR\"; test -S \"$HIDCARD_SIM_DIR/0003:10CF:55F3.0004\""});
    EXPECT_EQ(sim.OutLine(), dir);
    EXPECT_EQ(sim.Wait(), 0);
    EXPECT_EQ(rmdir(dir.c_str()), 0) << "the directory is gone or not empty";
}

// A directory where another user could plant a card is refused with the
// reason, and the command never runs.
TEST(SimProgram, ServesOnlyInADirectoryNobodyElseMayWriteTo) {
    char tmpl[] = "/tmp/simdir.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string own = tmpl;
    // 0770 lets the group write and 0702 other users; 0755 lets them just read, which is accepted.
    // The last three cases share one directory, so the mode alone makes the difference.
    const struct {
        std::string dir;
        mode_t mode; // 0: left as it is
        const char *reason;
    } cases[] = {
        {"/tmp", 0, "its group or other users may write to it"},
        {own, 0770, "its group or other users may write to it"},
        {own, 0702, "its group or other users may write to it"},
        {own, 0755, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dir + " " + std::to_string(c.mode));
        if (c.mode != 0) {
            ASSERT_EQ(chmod(c.dir.c_str(), c.mode), 0);
        }
        Sim sim({"-d", c.dir, "--", "echo", "ran"});
        if (c.reason == nullptr) {
            EXPECT_EQ(sim.OutLine(), "ran");
            EXPECT_EQ(sim.Wait(), 0);
            continue;
        }
        EXPECT_EQ(sim.ErrLine(), "hidcardsim: refusing to serve in " + c.dir + ": " + c.reason +
                                     ", so the library would ignore its cards (give -d a "
                                     "directory of your own that only you may write to, mode "
                                     "0700, or leave -d out)");
        EXPECT_EQ(sim.AllOut(), "") << "the command ran";
        EXPECT_EQ(sim.Wait(), 1);
    }
    EXPECT_EQ(rmdir(own.c_str()), 0);
}

TEST(SimProgram, DemoMovesTheInputs) {
    // "read line" holds the command, and with it the emulator, until Say sends a line.
    Sim sim({"--demo", "--", "sh", "-c", "echo \"$HIDCARD_SIM_DIR\"; read line"});
    const int fd = Connect(sim.OutLine() + "/0003:10CF:55F0.0001");
    std::vector<Bytes> seen;
    EXPECT_TRUE(ReadUntil(fd, [&](const Bytes &b) {
        // Statuses repeat while nothing changes, so one counts here when it differs from the last
        // one kept.
        if (b[0] == 1 && (seen.empty() || b != seen.back()))
            seen.push_back(b);
        return seen.size() >= 3;
    }));
    sim.Say("done\n");
    EXPECT_EQ(sim.Wait(), 0);
    close(fd);
}

// $$ is the shell's own pid, so the shell dies of the signal: SIGINT is 2 and gives 130, SIGPIPE
// is 13 and gives 141. A command that doesn't exist gives 127, as in a shell.
TEST(SimProgram, ExitStatusIsThatOfTheCommand) {
    const struct {
        std::vector<std::string> command;
        int status;
    } cases[] = {
        {{"true"}, 0},
        {{"sh", "-c", "exit 3"}, 3},
        {{"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
        // Dispositions the emulator itself ignores are default again in CMD.
        {{"sh", "-c", "kill -INT $$"}, 128 + SIGINT},
        {{"sh", "-c", "kill -PIPE $$"}, 128 + SIGPIPE},
        {{"/nonexistent/command"}, 127},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command.back());
        std::vector<std::string> args{"--"};
        args.insert(args.end(), c.command.begin(), c.command.end());
        Sim sim(args);
        EXPECT_EQ(sim.Wait(), c.status);
    }
}

// Wrong arguments end with 2 and a directory that doesn't exist with 1.
TEST(SimProgram, UsageErrors) {
    const struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"-c", "4"}, 2},
        {{"-c", "0,"}, 2},
        {{"stray"}, 2},
        {{"--"}, 2},
        {{"-x"}, 2},
        {{"-d", "/nonexistent/dir", "--", "true"}, 1},
        {{"--uhid", "-d", "/tmp"}, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        Sim sim(c.args);
        EXPECT_FALSE(sim.ErrLine().empty());
        EXPECT_EQ(sim.Wait(), c.status);
    }
    Sim help({"-h"});
    // Read to the end before Wait: a text larger than the pipe holds would block the program in
    // its write.
    const std::string text = help.AllOut();
    EXPECT_EQ(help.Wait(), 0);
    for (const char *word : {"--demo", "--uhid", "-l FILE", "HIDCARD_SIM_CONTROL",
                             "disconnect_after", "refuse-writes", "power-on"})
        EXPECT_NE(text.find(word), std::string::npos) << word;
}

TEST(SimProgram, TerminalSignalsGoToTheCommandAndTermIsPassedOn) {
    {
        Sim sim({"--", "sh", "-c", "echo ready; read line; exit 5"});
        ASSERT_EQ(sim.OutLine(), "ready");
        // Goes to the emulator alone, where a terminal would signal the whole foreground group.
        // The emulator has to outlive both signals, and status 5 shows that the command ended by
        // itself.
        kill(sim.Pid(), SIGINT);
        kill(sim.Pid(), SIGQUIT);
        sim.Say("go\n"); // the command reads its input, not the emulator
        EXPECT_EQ(sim.Wait(), 5);
    }
    {
        Sim sim({"--", "sh", "-c", "echo ready; read line"});
        ASSERT_EQ(sim.OutLine(), "ready");
        kill(sim.Pid(), SIGTERM);
        EXPECT_EQ(sim.Wait(), 128 + SIGTERM);
    }
}

TEST(SimProgram, NoDescriptorOfTheEmulatorReachesTheCommand) {
    char log[] = "/tmp/simlog.XXXXXX";
    const int logFd = mkstemp(log);
    ASSERT_GE(logFd, 0);
    close(logFd);
    // The log, the demo and four cards give the emulator descriptors that could leak. ls shows
    // those of the shell, $$, as links to what they refer to.
    Sim sim({"-l", log, "--demo", "-c", "0,1,2,3", "--", "sh", "-c", "ls -l /proc/$$/fd"});
    const std::string links = sim.AllOut();
    EXPECT_EQ(sim.Wait(), 0);
    unlink(log);
    // Linux shows a socket as "socket:" and descriptors such as epoll's as "anon_inode:". The cast
    // gives the list one element type, as log is an array of plain char.
    for (const std::string leak :
         {"socket:", "anon_inode:", "hidcardsim.", static_cast<const char *>(log)})
        EXPECT_EQ(links.find(leak), std::string::npos) << leak << " in\n" << links;
}

TEST(SimProgram, ControlFifoMovesInputsAndTheLogRecordsEveryReport) {
    char log[] = "/tmp/simlog.XXXXXX";
    const int logFd = mkstemp(log);
    ASSERT_GE(logFd, 0);
    close(logFd);
    Sim sim({"-l", log, "--", "sh", "-c",
             "echo \"$HIDCARD_SIM_DIR\"; echo \"$HIDCARD_SIM_CONTROL\"; read line"});
    const std::string dir = sim.OutLine();
    const std::string control = sim.OutLine();
    const int fd = Connect(dir + "/0003:10CF:55F0.0001");

    // Both lines arrive in one write: the first is refused and reported, the second still applied.
    WriteFifo(control, "bogus 1\ndigital 0 2 1\n");
    EXPECT_EQ(sim.ErrLine(), "hidcardsim: bad command \"bogus 1\": unknown command \"bogus\"");
    EXPECT_TRUE(ReadUntil(fd, [](const Bytes &b) { return b[0] == 1 && b[1] == 0x04; }));
    // A second writer after the first has gone; its last line has no newline.
    WriteFifo(control, "analog 0 1 513");
    // 513 is 0x0201, and analog 1 goes out in bytes 4 and 5, high byte first.
    EXPECT_TRUE(ReadUntil(fd, [](const Bytes &b) { return b[0] == 1 && b[4] == 2 && b[5] == 1; }));

    const std::uint8_t setOutput[] = {0, 3, 0xFF, 0xA5, 0, 0, 0, 0, 0};
    const std::uint8_t query[] = {0, 4, 0, 0, 0, 0, 0, 0, 0};
    const std::uint8_t odd[] = {0xAB};
    // The query goes last, so its answer shows that the card has dealt with the two before it and
    // that the single odd byte didn't stop it.
    for (const auto &[data, len] :
         {std::pair<const std::uint8_t *, std::size_t>{setOutput, 9}, {odd, 1}, {query, 9}})
        ASSERT_EQ(send(fd, data, len, MSG_NOSIGNAL), static_cast<ssize_t>(len));
    EXPECT_TRUE(ReadUntil(fd, [](const Bytes &b) { return b[0] == 3 && b[2] == 0xA5; }));
    sim.Say("done\n");
    EXPECT_EQ(sim.Wait(), 0);
    close(fd);

    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    unlink(log);
    // A line holds the card number and the bytes as they were sent, report id included; the report
    // of odd length is logged too.
    EXPECT_EQ(text.str(), "0 00 03 ff a5 00 00 00 00 00\n"
                          "0 ab\n"
                          "0 00 04 00 00 00 00 00 00 00\n");
}

// 24 is 0x18, the mask for ports 3 and 4, and 8 is 0x08, so 3 goes on and 4 off. The 2 is the flag
// of PWM 1, which takes the last value, 700.
TEST(SimProgram, VerboseTellsEachOutputChangeOnStandardError) {
    const std::string cmd = HIDCARD_BIN_DIR "/hidcardcmd";
    // The query's answer comes after the card has taken the setting.
    Sim sim({"-v", "-c", "1", "--", "sh", "-c",
             "printf 'set_output 24 8 2 0 700\\nquery_output\\nquit\\n' | " + cmd + " -b 1"});
    int answers = 0; // the monitor's STAT lines may come in between
    for (int i = 0; i < 10 && answers < 2; ++i)
        answers += sim.OutLine() == "OK";
    EXPECT_EQ(answers, 2);
    EXPECT_EQ(sim.ErrLine(), "hidcardsim: card 1: digital out 3 on, 4 off; PWM 1 = 700");
    EXPECT_EQ(sim.Wait(), 0);
}

TEST(SimProgram, ServingAloneTakesCommandsFromStandardInputUntilTerm) {
    Sim sim({"-c", "1"});
    const std::string first = sim.OutLine();
    ASSERT_EQ(first.rfind("HIDCARD_SIM_DIR=", 0), 0u) << first;
    const std::string dir = first.substr(16);
    const int fd = Connect(dir + "/0003:10CF:55F1.0002");
    sim.Say("pulse 1 3 7\n");
    sim.CloseInput(); // only the commands end
    // Counter 3 starts at byte 6 + 2 * 3 = 12, so 7 pulses show as 0 and 7.
    EXPECT_TRUE(
        ReadUntil(fd, [](const Bytes &b) { return b[0] == 1 && b[12] == 0 && b[13] == 7; }));
    const std::uint8_t query[] = {0, 2, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(send(fd, query, sizeof query, MSG_NOSIGNAL), 9);
    EXPECT_TRUE(ReadUntil(fd, [](const Bytes &b) { return b[0] == 2; }));
    kill(sim.Pid(), SIGTERM);
    // With no command to pass it on to, TERM is the ordinary way to stop and gives 0, not 143.
    EXPECT_EQ(sim.Wait(), 0);
    // The emulator has ended by now, which closes its side of the connection.
    EXPECT_TRUE(SeesEndOfFile(fd));
    EXPECT_FALSE(Exists(dir));
    close(fd);
}

} // namespace
