// The interactive mode's monitor thread and how the mode ends: STAT and HEX
// lines, "quit" and end of input, signals, an unplugged card, commands
// beside the monitor, and the standard descriptors.
#include "sim_session.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace cmdtest;

namespace {

class Monitor : public SimCardTest {};

const std::regex kStat("STAT( [0-9]+){8}");
const std::regex kHex("HEX( [0-9a-f]{2}){16}");

bool onlyMonitorLines(const std::string &out, std::string *odd) {
    for (const std::string &l : Result{out, 0}.lines())
        if (!std::regex_match(l, kStat)) {
            *odd = l;
            return false;
        }
    return true;
}

TEST_F(Monitor, FirstStatusAlwaysThenOneLinePerChange) {
    std::string first;
    auto child = interactive({}, &first);
    EXPECT_EQ(first, "STAT 0 0 0 0 0 0 0 0");
    // Unchanged reports keep coming meanwhile; none of them may be printed.
    const std::size_t sent = bus.InputReportsSent(0);
    ASSERT_TRUE(bus.WaitInputReportsSent(0, sent + 3, kPrompt));
    bus.SetDigitalInput(0, 4, true);
    EXPECT_EQ(child->line(), "STAT 16 0 0 0 0 0 0 0");
    bus.SetAnalog(0, 1, 1023);
    EXPECT_EQ(child->line(), "STAT 16 0 1023 0 0 0 0 0");
    bus.Pulse(0, 0, 2);
    EXPECT_EQ(child->line(), "STAT 16 0 1023 2 0 0 0 0");
    bus.SetDigitalInput(0, 4, false);
    EXPECT_EQ(child->line(), "STAT 0 0 1023 2 0 0 0 0");
    child->write("quit\n");
    EXPECT_EQ(child->wait(), 0);
}

// The raw queue holds every report since the card was opened: the answers
// to the open's three queries, in between the first status reports, then
// the statuses, each printed also when it is unchanged.  Statuses come every
// 50 ms, so the queue of 32 does not overflow before the monitor drains it.
TEST_F(Monitor, RawModePrintsEveryReport) {
    bus.SetStatusEvery(0, 50ms);
    Child child({{"-x"}, dir.path()});
    std::vector<std::string> statuses;
    std::multiset<std::string> answers; // their report types
    // Statuses keep coming: a bound of lines, so missing answers show.
    for (int i = 0; i < 200 && (statuses.size() < 3 || answers.size() < 3); ++i) {
        auto l = child.line();
        ASSERT_TRUE(l);
        ASSERT_TRUE(std::regex_match(*l, kHex)) << *l;
        if (l->starts_with("HEX 01 "))
            statuses.push_back(*l);
        else
            answers.insert(l->substr(4, 2));
    }
    ASSERT_EQ(answers, (std::multiset<std::string>{"02", "03", "04"})) << "answers missing";
    ASSERT_GE(statuses.size(), 3u);
    EXPECT_EQ(statuses[1], statuses[0]);
    EXPECT_EQ(statuses[2], statuses[0]);
    const std::uint8_t report[16] = {0x7e, 0x01, 0x80, 0xff, 0, 0, 0,    0,
                                     0,    0,    0,    0,    0, 0, 0x0a, 0xbc};
    bus.InjectReport(0, report, sizeof report);
    auto seen = child.linesUntil([](const std::string &l) { return !l.starts_with("HEX 01 "); });
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->back(), "HEX 7e 01 80 ff 00 00 00 00 00 00 00 00 00 00 0a bc");
    child.write("quit\n");
    EXPECT_EQ(child.wait(), 0);
}

// A silent card keeps the monitor in its receive for up to 10 s; "quit" and
// end of input wake it at once, and that wake-up prints nothing.
TEST_F(Monitor, QuitAndEndOfInputEndPromptlyAndQuietly) {
    bus.SetFault(0, hidcardsim::Fault::NoStatus, true);
    Child quit({{}, dir.path()});
    quit.write("poll\nquit\n");
    EXPECT_EQ(quit.line(), "OK");
    EXPECT_EQ(quit.wait(kPrompt), 0);
    EXPECT_EQ(quit.rest(), "");

    Child eof({{}, dir.path()});
    eof.write("poll\n");
    EXPECT_EQ(eof.line(), "OK");
    eof.closeInput();
    EXPECT_EQ(eof.wait(kPrompt), 4);
    EXPECT_EQ(eof.rest(), "");
}

// The signal takes effect at the card's next report: the library is shut
// down silently, and standard input, still open here, stops being read.
// It is sent once the command loop has answered a command, so the program
// is past its start-up (ThreadSanitizer's runtime can drop a signal that
// arrives while the monitor thread is being created).
class Signals : public Monitor, public ::testing::WithParamInterface<int> {};

TEST_P(Signals, EndTheInteractiveModeWithStatusFour) {
    auto child = interactive();
    ASSERT_EQ(ask(*child, "get_counter 0"), "OK C0=0");
    child->signal(GetParam());
    EXPECT_EQ(child->wait(), 4);
    std::string odd;
    EXPECT_TRUE(onlyMonitorLines(child->rest(), &odd)) << odd;
}

INSTANTIATE_TEST_SUITE_P(IntAndTerm, Signals, ::testing::Values(SIGINT, SIGTERM));

// SIGINT and SIGTERM end the program at once in every state, with the exit
// status of its mode and no further line: the interactive mode on a card
// that sends nothing (the monitor waits in its receive, the main thread for
// input), a command waiting for the card's answer, the -x monitor
// writing to a pipe that nobody reads (the pipe is full after a few
// thousand HEX lines), and the -r receive on a silent card (the default
// action, as ever).
struct EndCase {
    const char *name;
    std::vector<std::string> args;
    hidcardsim::Fault fault;
    int signal;
    int status;
};

void PrintTo(const EndCase &c, std::ostream *os) {
    *os << c.name;
}

class SignalEnds : public Monitor, public ::testing::WithParamInterface<EndCase> {};

TEST_P(SignalEnds, WithinTheBound) {
    const EndCase &c = GetParam();
    const bool query = c.fault == hidcardsim::Fault::NoAnswer; // the open must be answered
    if (!query)
        bus.SetFault(0, c.fault, true);
    Child child({c.args, dir.path()});
    if (query) {
        ASSERT_EQ(ask(child, "poll"), "OK");
        const std::size_t got = bus.Received(0).size();
        bus.SetFault(0, c.fault, true);
        child.write("query_config1\n"); // waits up to 1 s for the answer
        ASSERT_TRUE(bus.WaitReceived(0, got + 1, kPrompt));
    } else if (c.fault == hidcardsim::Fault::Flood) {
        // The first HEX line shows the monitor running (the program past its
        // start-up); the flood then fills the pipe that nobody reads.
        ASSERT_TRUE(child.line()) << "no HEX line from the monitor";
        ASSERT_TRUE(bus.WaitInputReportsSent(0, bus.InputReportsSent(0) + 5000, 20s));
    } else if (c.args.empty()) {
        ASSERT_EQ(ask(child, "poll"), "OK"); // past the start-up, in its waits
    } else {
        ASSERT_TRUE(bus.WaitReceived(0, 3, kPrompt)); // the open's three queries
    }
    const auto sent = std::chrono::steady_clock::now();
    child.signal(c.signal);
    EXPECT_EQ(child.wait(1s), c.status);
    const std::string rest = child.rest();
    EXPECT_EQ(rest.find("ERROR"), std::string::npos) << "a signal ends the run silently: " << rest;
    std::cout << c.name << ": ended "
              << std::chrono::duration_cast<std::chrono::microseconds>(
                     std::chrono::steady_clock::now() - sent)
                         .count() /
                     1000.0
              << " ms after the signal\n";
}

INSTANTIATE_TEST_SUITE_P(
    States, SignalEnds,
    ::testing::Values(
        EndCase{"SilentCardInt", {}, hidcardsim::Fault::NoStatus, SIGINT, 4},
        EndCase{"SilentCardTerm", {}, hidcardsim::Fault::NoStatus, SIGTERM, 4},
        EndCase{"QueryWaitingInt", {}, hidcardsim::Fault::NoAnswer, SIGINT, 4},
        EndCase{"UnreadOutputInt", {"-x"}, hidcardsim::Fault::Flood, SIGINT, 4},
        EndCase{"UnreadOutputTerm", {"-x"}, hidcardsim::Fault::Flood, SIGTERM, 4},
        EndCase{"ReadOneStatusInt", {"-r"}, hidcardsim::Fault::NoStatus, SIGINT, 128 + SIGINT},
        EndCase{"ReadOneStatusTerm", {"-r"}, hidcardsim::Fault::NoStatus, SIGTERM, 128 + SIGTERM}),
    [](const auto &p) { return std::string(p.param.name); });

// Whether the process has a handler for sig, from /proc.
bool catches(pid_t pid, int sig) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("SigCgt:"))
            return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
    return false;
}

bool waitCatches(pid_t pid, int sig, bool wanted) {
    const auto deadline = std::chrono::steady_clock::now() + kPrompt;
    while (catches(pid, sig) != wanted) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms); // polling a state, bounded
    }
    return true;
}

// The first Ctrl-C gives SIGINT back its default action, so a second one
// kills the program.  The first one's shutdown is prompt, so the program may
// already have ended with 4 when the second arrives; the handler's state is
// the proof.
TEST_F(Monitor, SecondInterruptTakesTheDefaultAction) {
    bus.SetFault(0, hidcardsim::Fault::NoStatus, true);
    Child child({{}, dir.path()});
    ASSERT_TRUE(waitCatches(child.pid(), SIGINT, true));
    child.signal(SIGINT);
    ASSERT_TRUE(waitCatches(child.pid(), SIGINT, false));
    child.signal(SIGINT);
    const int status = child.wait();
    EXPECT_TRUE(status == 128 + SIGINT || status == 4) << status;
}

// The monitor's failed receive prints one "ERROR" line, shuts the library
// down and ends the command loop although standard input stays open.
TEST_F(Monitor, UnpluggedCardEndsTheModeWithOneError) {
    auto child = interactive();
    bus.Unplug(0);
    auto lines = child->linesUntil([](const std::string &l) { return !l.starts_with("STAT "); });
    ASSERT_TRUE(lines);
    EXPECT_TRUE(lines->back().starts_with("ERROR ")) << lines->back();
    EXPECT_EQ(child->wait(), 4);
    EXPECT_EQ(child->rest(), "");
}

// Commands beside the monitor: hundreds of queries in a row while the card
// reports changes; no hang, and every line whole.
TEST_F(Monitor, QueriesWhileTheMonitorReceives) {
    auto child = interactive();
    std::atomic<bool> done{false};
    std::thread pulses([&] {
        while (!done) {
            const std::size_t sent = bus.InputReportsSent(0);
            bus.Pulse(0, 1, 1);
            bus.WaitInputReportsSent(0, sent + 1, 1s);
        }
    });
    constexpr int kRounds = 200;
    std::string script;
    for (int i = 0; i < kRounds; ++i)
        script += "query_config1\nget_counter 1\nquery_output\nquery_counter_debounce\n";
    child->write(script + "quit\n");
    const int status = child->wait(60s);
    done = true;
    pulses.join();
    EXPECT_EQ(status, 0);
    int oks = 0;
    for (const std::string &l : Result{child->rest(), 0}.lines()) {
        if (l == "OK" || std::regex_match(l, std::regex("OK C1=[0-9]+")))
            ++oks;
        else
            EXPECT_TRUE(std::regex_match(l, kStat)) << l;
    }
    EXPECT_EQ(oks, 4 * kRounds);
}

// Standard input may be a terminal: a read waiting on it is ended too.
TEST_F(Monitor, UnplugEndsAReadWaitingOnATerminal) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    termios t;
    tcgetattr(slave, &t);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(slave, TCSANOW, &t);
    ChildSetup setup{{}, dir.path(), false};
    setup.stdinFd = slave;
    Child child(setup);
    close(slave);
    EXPECT_EQ(child.line(), "STAT 0 0 0 0 0 0 0 0");
    ASSERT_EQ(write(master, "poll\n", 5), 5);
    EXPECT_EQ(reply(child), "OK");
    bus.Unplug(0);
    EXPECT_EQ(child.wait(), 4);
    close(master);
}

// A file works as standard input as well, its last line without newline too.
TEST_F(Monitor, CommandsFromAFile) {
    std::string path = dir.path() + "/commands";
    {
        std::ofstream f(path);
        f << "set_digital_out 4 1\nget_digital_out 4";
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ChildSetup setup{{}, dir.path(), false};
    setup.stdinFd = fd;
    Child child(setup);
    close(fd);
    EXPECT_EQ(child.wait(), 4);
    std::vector<std::string> replies;
    for (const std::string &l : Result{child.rest(), 0}.lines())
        if (!l.starts_with("STAT "))
            replies.push_back(l);
    EXPECT_EQ(replies, (std::vector<std::string>{"OK", "OK O4=1"}));
}

// Started with descriptor 0 closed, the program must not take a card's
// handle for its standard input: it reads /dev/null and ends at once.
TEST_F(Monitor, ClosedStandardInputIsNotACardHandle) {
    ChildSetup setup{{}, dir.path()};
    setup.closeInChild = {0};
    Child child(setup);
    EXPECT_EQ(child.wait(), 4);
    std::string odd;
    EXPECT_TRUE(onlyMonitorLines(child.rest(), &odd)) << odd;
}

// hidcardcmd -x | head -1: the reader goes away, the program ends by
// SIGPIPE, also when its parent ignored that signal.
TEST_F(Monitor, ClosedOutputEndsTheProgram) {
    ChildSetup setup{{"-x"}, dir.path()};
    setup.sigpipeIgnored = true;
    Child child(setup);
    ASSERT_TRUE(child.line());
    child.closeOutput();
    EXPECT_EQ(child.wait(), 128 + SIGPIPE);
}

} // namespace
