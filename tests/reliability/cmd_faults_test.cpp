// The card's faults seen through hidcardcmd's modes: list (-l), one command
// (-c), one status (-r) and the interactive mode (with and without -x).
// Each case checks the exit status, the line that tells what happened, that
// every line begins with a keyword, and that the program ends within a
// bound even when its standard input stays open.
#include "../cmd/child.h"
#include "rel_fixture.h"

#include <algorithm>
#include <vector>

namespace reltest {
namespace {

enum class Strike {
    Absent,
    NoAnswer,
    Stall,
    RefuseWrites,
    NoStatus,
    UnknownType,
    Flood,
    ShortReport
};

struct ModeCase {
    const char *name;
    Strike strike; // on before the program starts
    std::vector<std::string> args;
    std::string input; // then its standard input ends
    std::vector<int> statuses;
    std::vector<std::string> lines; // one of these appears; one ending in a blank is a prefix
};

const char kOpenTimeout[] =
    "ERROR hidcard_open(): Timeout waiting for answer of K8055 card number 0";

std::vector<ModeCase> BeforeStart() {
    const std::string absent = "ERROR hidcard_open(): K8055 card number 0 not present";
    return {
        {"AbsentList", Strike::Absent, {"-l"}, "", {0}, {"BOARDS"}},
        {"AbsentCommand", Strike::Absent, {"-c", "poll"}, "", {2}, {absent}},
        {"AbsentRead", Strike::Absent, {"-r"}, "", {2}, {absent}},
        {"AbsentInteractive", Strike::Absent, {}, "poll\n", {2}, {absent}},
        {"NoAnswerList", Strike::NoAnswer, {"-l"}, "", {0}, {"BOARDS 0"}},
        {"NoAnswerCommand", Strike::NoAnswer, {"-c", "poll"}, "", {2}, {kOpenTimeout}},
        {"NoAnswerRead", Strike::NoAnswer, {"-r"}, "", {2}, {kOpenTimeout}},
        {"NoAnswerInteractive", Strike::NoAnswer, {"-x"}, "poll\n", {2}, {kOpenTimeout}},
        {"StallCommand", Strike::Stall, {"-c", "poll"}, "", {2}, {kOpenTimeout}},
        {"RefuseWritesCommand",
         Strike::RefuseWrites,
         {"-c", "poll"},
         "",
         {2},
         {"ERROR hidcard_open(): WriteFile() failed for card 0 - Broken pipe", kOpenTimeout}},
        {"NoStatusRead",
         Strike::NoStatus,
         {"-r"},
         "",
         {3},
         {"ERROR Timeout waiting for report of K8055 card number 0"}},
        // An input getter waits for the first status, and says when none came.
        {"NoStatusCommand",
         Strike::NoStatus,
         {"-c", "get_counter 0"},
         "",
         {0},
         {"ERROR no status report yet: Timeout waiting for report of K8055 card number 0"}},
        {"UnknownTypeRead", Strike::UnknownType, {"-r"}, "", {0}, {"STAT "}},
        // A program that cannot keep up with a flood may lose an answer in
        // the card's full queue: that query times out.
        {"FloodRead", Strike::Flood, {"-r"}, "", {0, 2}, {"STAT ", kOpenTimeout}},
        {"FloodCommandAndRead",
         Strike::Flood,
         {"-c", "query_config1", "-r"},
         "",
         {0, 2},
         {"OK", "ERROR Timeout waiting for answer of K8055 card number 0", kOpenTimeout}},
        {"FloodHexMonitor",
         Strike::Flood,
         {"-x"},
         "get_counter 0\nquit\n",
         {0, 2},
         {"OK C0=0", kOpenTimeout}},
        // The first short report strikes open's queries or the receive after them.
        {"ShortReportRead",
         Strike::ShortReport,
         {"-r"},
         "",
         {2, 3},
         {"ERROR hidcard_open(): Short read from card 0 - expected 17 but got 16",
          "ERROR Short read from card 0 - expected 17 but got 16"}},
    };
}

void PrintTo(const ModeCase &c, std::ostream *os) {
    *os << c.name;
}

bool Contains(const std::vector<int> &v, int x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

// line is one of the expected lines, or begins with one that ends in a blank.
bool Expected(const std::vector<std::string> &lines, const std::string &line) {
    for (const std::string &e : lines)
        if (line == e || (e.ends_with(' ') && line.starts_with(e)))
            return true;
    return false;
}

class CmdModes : public ::testing::TestWithParam<ModeCase> {
  protected:
    CmdModes() : bus_(dir_.path()) { bus_.AddCard(0); }

    void Apply(Strike s) {
        switch (s) {
        case Strike::Absent:
            bus_.Unplug(0);
            break;
        case Strike::NoAnswer:
            bus_.SetFault(0, Fault::NoAnswer, true);
            break;
        case Strike::Stall:
            bus_.SetFault(0, Fault::Stall, true);
            break;
        case Strike::RefuseWrites:
            bus_.SetFault(0, Fault::RefuseWrites, true);
            break;
        case Strike::NoStatus:
            bus_.SetFault(0, Fault::NoStatus, true);
            break;
        case Strike::UnknownType:
            bus_.SetFault(0, Fault::UnknownType, true);
            break;
        case Strike::Flood:
            bus_.SetFault(0, Fault::Flood, true);
            break;
        case Strike::ShortReport:
            bus_.SetFault(0, Fault::ShortReport, true);
            break;
        }
    }

    cmdtest::TempDir dir_;
    hidcardsim::SimBus bus_;
};

TEST_P(CmdModes, EndsWithItsStatusAndSaysWhy) {
    const ModeCase &c = GetParam();
    Apply(c.strike);
    const Stopwatch clock;
    const cmdtest::Result r = cmdtest::runCmd(c.args, dir_.path(), c.input);
    EXPECT_LE(clock.Millis(), 19000) << "a 10 s receive limit at most, and a second for open";
    EXPECT_TRUE(Contains(c.statuses, r.status)) << "status " << r.status << ", output:\n" << r.out;
    bool told = false;
    for (const std::string &line : r.lines()) {
        EXPECT_TRUE(BeginsWithKeyword(line)) << line;
        told = told || Expected(c.lines, line);
        if (line.starts_with("ERROR")) {
            EXPECT_TRUE(Expected(c.lines, line)) << line;
        }
    }
    EXPECT_TRUE(told) << "output:\n" << r.out;
    if (c.args == std::vector<std::string>{"-r"} && r.status == 0) {
        ASSERT_EQ(r.lines().size(), 1u);
        EXPECT_TRUE(r.lines()[0].starts_with("STAT ")) << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(BeforeStart, CmdModes, ::testing::ValuesIn(BeforeStart()),
                         [](const auto &p) { return std::string(p.param.name); });

// Faults that strike while the interactive mode runs, its standard input
// left open: the program must end by itself, within a bound.
class CmdSession : public CmdModes {
  protected:
    // Starts the interactive mode and waits for its first status line.
    std::unique_ptr<cmdtest::Child> Start(std::vector<std::string> args) {
        auto child =
            std::make_unique<cmdtest::Child>(cmdtest::ChildSetup{std::move(args), dir_.path()});
        auto first = child->line();
        EXPECT_TRUE(first && BeginsWithKeyword(*first) && !first->starts_with("ERROR"))
            << first.value_or("(no line)");
        return child;
    }

    // The program ends with status and, before that, prints `line`.
    static void EndsWith(cmdtest::Child &child, int status, const std::string &line) {
        const std::string rest = "\n" + child.rest(15s);
        EXPECT_NE(rest.find("\n" + line + "\n"), std::string::npos) << rest;
        EXPECT_EQ(child.wait(5s), status);
    }
};

TEST_F(CmdSession, UnplugEndsTheMonitorAndTheProgram) {
    for (const auto &args : {std::vector<std::string>{}, std::vector<std::string>{"-x"}}) {
        if (!bus_.Plugged(0))
            bus_.Plug(0);
        auto child = Start(args);
        bus_.Unplug(0);
        EndsWith(*child, 4, "ERROR ReadFile() failed for card 0 - Input/output error");
    }
}

TEST_F(CmdSession, SilentCardEndsTheMonitorAfterTheReceiveLimit) {
    auto child = Start({});
    bus_.SetFault(0, Fault::NoStatus, true);
    EndsWith(*child, 4, "ERROR Timeout waiting for report of K8055 card number 0");
}

TEST_F(CmdSession, RefusedWritesFailTheCommandAndTheHexCommand) {
    struct Case {
        const char *command;
        int status;
    };
    for (const Case c : {Case{"set_digital_out 1 1", 4}, Case{"hex 03 00 00 00 00 00 00 00", 6}}) {
        SCOPED_TRACE(c.command);
        bus_.SetFault(0, Fault::RefuseWrites, false);
        auto child = Start({});
        bus_.SetFault(0, Fault::RefuseWrites, true);
        child->write(std::string(c.command) + "\n");
        EndsWith(*child, c.status, "ERROR WriteFile() failed for card 0 - Broken pipe");
    }
}

} // namespace
} // namespace reltest
