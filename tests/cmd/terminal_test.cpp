// The interactive mode at a terminal (a pseudo-terminal from the test): the
// prompt, help, argument errors that go on, line editing, history across
// sessions, completion of command names, STAT lines while a command is half
// typed, the labelled and raw STAT forms, and Ctrl-C.
#include "commands.h"
#include "pty_child.h"
#include "sim_session.h"
#include "terminal.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>

using namespace cmdtest;

namespace {

constexpr const char *kUp = "\x1b[A";
constexpr const char *kCtrlA = "\x01";
constexpr const char *kCtrlC = "\x03";

class AtTerminal : public SimCardTest {
  protected:
    std::unique_ptr<PtyChild> start(std::vector<std::string> args = {}) {
        auto child = std::make_unique<PtyChild>(
            args, dir.path(), std::vector<std::string>{"XDG_STATE_HOME=" + state.path()});
        EXPECT_TRUE(child->expect("card 0> ")) << child->unseen();
        return child;
    }
    // Waits for the card's first status on the screen (before or after the
    // first prompt), so the library holds its inputs by then.
    static void firstStatus(PtyChild &child, const std::string &stat = "STAT ") {
        EXPECT_TRUE(child.saw(stat)) << "wanted: " << stat << "\nscreen: " << child.unseen();
    }
    static void expectLine(PtyChild &child, const std::string &text) {
        EXPECT_TRUE(child.expect(text)) << "wanted: " << text << "\nscreen: " << child.unseen();
    }

    TempDir state;
};

// "help" lists every command of the table in its order, "help CMD" shows
// one with its arguments and ranges; an argument error is reported and the
// session goes on.
TEST_F(AtTerminal, HelpAndArgumentErrorsGoOn) {
    auto child = start();
    child->type("help\r");
    for (std::size_t i = 0; i < hidcardcmd::cmdCount(); ++i)
        expectLine(*child, "INFO " + std::string(hidcardcmd::cmdName(i)));
    child->type("help set_output\r");
    expectLine(*child, "INFO set_output <digitalMask 0..255> <digital 0..255> <analogMask 0..3> "
                       "<anlog1 0..1023> <anlog1 0..1023>: ");
    child->type("help nothing\r");
    expectLine(*child, "ERROR unknown command 'nothing'");
    child->type("set_pwm_out 0 1024\r");
    expectLine(*child, "ERROR illegal value for \"val\" - must be 0..1023");
    child->type("get_counter\r");
    expectLine(*child, "ERROR premature end of command - expected \"counter\"");
    expectLine(*child, "card 0> ");
    child->type("set_pwm_out 0 1023\r");
    expectLine(*child, "OK");
    child->type("quit\r");
    EXPECT_EQ(child->wait(), 0);
    EXPECT_EQ(bus.Outputs(0).pwmOut[0], 1023);
}

// Ctrl-A moves to the start of the line; the next session finds the
// commands of this one in its history (arrow up), in the state directory.
TEST_F(AtTerminal, EditingAndHistoryAcrossSessions) {
    bus.Pulse(0, 2, 7);
    {
        auto child = start();
        firstStatus(*child);
        child->type(std::string("et_counter 2") + kCtrlA + "g\r");
        expectLine(*child, "OK C2=7");
        child->type("quit\r");
        EXPECT_EQ(child->wait(), 0);
    }
    EXPECT_TRUE(std::filesystem::exists(state.path() + "/hidcardcmd/history"));
    auto child = start();
    firstStatus(*child);
    child->type(std::string(kUp) + kUp + "\r"); // past "quit" to "get_counter 2"
    expectLine(*child, "OK C2=7");
    child->type("quit\r");
    EXPECT_EQ(child->wait(), 0);
}

// Tab completes the one command name that fits, or the common start of
// several; when that adds nothing, the names that fit are listed.  The word
// after "help" is completed too.
TEST_F(AtTerminal, TabCompletesCommandNames) {
    auto child = start();
    firstStatus(*child);
    child->type("get_digital_in_a\t\r");
    expectLine(*child, "OK I0=0 I1=0 I2=0 I3=0 I4=0");
    child->type("get_dig\tout 3\r"); // "get_digital_" is what the names share
    expectLine(*child, "OK O3=0");
    child->type("set_digital_o\t\t"); // the second adds nothing: the list
    expectLine(*child, "set_digital_out  set_digital_out_all");
    child->type("_all 5 5\r");
    expectLine(*child, "\nOK");
    child->type("help set_pwm_o\t\r");
    expectLine(*child, "INFO set_pwm_out <port 0..1>");
    child->type("quit\r");
    EXPECT_EQ(child->wait(), 0);
    EXPECT_EQ(bus.Outputs(0).digitalOut, 5);
}

// A STAT line that arrives while a command is half typed is printed above
// it; the typed text is drawn again below and the command runs whole.
TEST_F(AtTerminal, StatusLineWhileACommandIsHalfTyped) {
    bus.Pulse(0, 1, 3);
    auto child = start();
    firstStatus(*child);
    child->type("get_coun");
    expectLine(*child, "get_coun");
    bus.SetDigitalInput(0, 0, true);
    expectLine(*child, "STAT in 00001 a0 0 a1 0 c 0 3 0 0 0");
    expectLine(*child, "card 0> get_coun");
    child->type("ter 1\r");
    expectLine(*child, "OK C1=3");
    child->type("quit\r");
    EXPECT_EQ(child->wait(), 0);
}

// Labelled STAT lines at a terminal (inputs I4..I0 as bits); --raw-status
// keeps the form scripts read.
struct FormCase {
    std::vector<std::string> args;
    const char *stat;
};

class StatusForms : public AtTerminal, public ::testing::WithParamInterface<FormCase> {};

TEST_P(StatusForms, ShowTheCardsInputs) {
    bus.SetDigitalInputs(0, 0b10101);
    bus.SetAnalog(0, 0, 512);
    bus.SetAnalog(0, 1, 1023);
    bus.Pulse(0, 2, 7);
    auto child = start(GetParam().args);
    firstStatus(*child, GetParam().stat);
    child->type("quit\r");
    EXPECT_EQ(child->wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatusForms,
    ::testing::Values(FormCase{{}, "STAT in 10101 a0 512 a1 1023 c 0 0 7 0 0\r\n"},
                      FormCase{{"--raw-status"}, "STAT 21 512 1023 0 0 7 0 0\r\n"}));

// Ctrl-C on a card that sends nothing, with a command half typed, or
// SIGTERM: the program ends at once with status 4 and gives the terminal
// its settings back.
TEST_F(AtTerminal, CtrlCAndSigtermEndASilentCardsSessionAtOnce) {
    bus.SetFault(0, hidcardsim::Fault::NoStatus, true);
    for (bool typed : {true, false}) {
        SCOPED_TRACE(typed ? "Ctrl-C" : "SIGTERM");
        auto child = start();
        child->type("get_co");
        expectLine(*child, "get_co");
        const auto sent = std::chrono::steady_clock::now();
        if (typed)
            child->type(kCtrlC);
        else
            child->signal(SIGTERM);
        EXPECT_EQ(child->wait(1s), 4);
        std::cout << (typed ? "Ctrl-C" : "SIGTERM") << " at the terminal: ended "
                  << std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::steady_clock::now() - sent)
                             .count() /
                         1000.0
                  << " ms after it\n";
        const termios t = child->settings();
        EXPECT_TRUE((t.c_lflag & ICANON) && (t.c_lflag & ECHO)) << "terminal left raw";
    }
}

// A terminal that nobody reads any more, while the card floods it with HEX
// lines: SIGTERM still ends the program at once.
TEST_F(AtTerminal, SigtermEndsWhileTheTerminalIsNotRead) {
    auto child = start({"-x"});
    bus.SetFault(0, hidcardsim::Fault::Flood, true);
    ASSERT_TRUE(bus.WaitInputReportsSent(0, 5000, 20s)); // far more than the terminal holds
    child->signal(SIGTERM);
    EXPECT_EQ(child->wait(1s, /*drain=*/false), 4);
}

// The history file's place.
TEST(HistoryPath, StateDirectoryOrHome) {
    const char *savedState = getenv("XDG_STATE_HOME");
    const char *savedHome = getenv("HOME");
    const std::string keepState = savedState ? savedState : "",
                      keepHome = savedHome ? savedHome : "";
    setenv("HOME", "/home/someone", 1);
    setenv("XDG_STATE_HOME", "/var/state", 1);
    EXPECT_EQ(hidcardcmd::historyPath(), "/var/state/hidcardcmd/history");
    setenv("XDG_STATE_HOME", "relative", 1); // not absolute: ignored, as the XDG rules say
    EXPECT_EQ(hidcardcmd::historyPath(), "/home/someone/.local/state/hidcardcmd/history");
    unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(hidcardcmd::historyPath(), "/home/someone/.local/state/hidcardcmd/history");
    savedState ? setenv("XDG_STATE_HOME", keepState.c_str(), 1) : unsetenv("XDG_STATE_HOME");
    savedHome ? setenv("HOME", keepHome.c_str(), 1) : unsetenv("HOME");
}

} // namespace
