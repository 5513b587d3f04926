// The command language against an emulated card: replies, argument errors
// and how they end the loop, white space, long lines and "hex".
#include "sim_session.h"

#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>

using namespace cmdtest;

namespace {

class Commands : public SimCardTest {
  protected:
    // A card whose every value differs from the power-on state.
    void presetCard() {
        bus.SetDigitalInputs(0, 0b10101);
        bus.SetAnalog(0, 0, 512);
        bus.SetAnalog(0, 1, 1023);
        bus.Pulse(0, 2, 7);
        hidcard::OutputLevels out;
        out.digitalOut = 0xA5;
        out.pwmOut[0] = 100;
        out.pwmOut[1] = 1000;
        bus.SetOutputs(0, out);
        hidcard::Config1 config;
        config.pwmMode = 0b1101;           // PWM 0 mode 1, PWM 1 mode 3
        config.digitalMode = 2 << (2 * 3); // digital output 3 mode 2
        config.minReportInterval = 20;
        config.maxReportInterval = 200;
        bus.SetConfig(0, config);
        bus.SetDebounce(0, {1, 2, 3, 4, 5});
    }
};

struct Exchange {
    const char *line;
    const char *reply;
};

// One session, line after line; setters are checked by the getters after
// them.  Blank lines print nothing, so the reply that follows them is the
// next command's.
const Exchange kSession[] = {
    {"get_digital_in 0", "OK I0=1"},
    {"get_digital_in 1", "OK I1=0"},
    {"get_digital_in_all", "OK I0=1 I1=0 I2=1 I3=0 I4=1"},
    {"get_analog_in 0", "OK A0=512"},
    {"get_analog_in 1", "OK A1=1023"},
    {"get_counter 2", "OK C2=7"},
    {"get_digital_out 0", "OK O0=1"},
    {"get_digital_out_all", "OK O0=1 O1=0 O2=1 O3=0 O4=0 O5=1 O6=0 O7=1"},
    {"get_pwm_out 1", "OK PWM1=1000"},
    {"get_output", "OK O0=1 O1=0 O2=1 O3=0 O4=0 O5=1 O6=0 O7=1 PWM0=100 PWM1=1000"},
    {"get_debounce_time 4", "OK DEB4=5"},
    {"get_digital_mode 3", "OK M3=2"},
    {"get_pwm_mode 1", "OK M1=3"},
    {"get_min_report_interval", "OK MIN=20"},
    {"get_max_report_interval", "OK MAX=200"},
    {"set_auto_flush 0", "OK F=1"},
    {"set_auto_flush 1", "OK F=0"},
    {"set_digital_out 1 1", "OK"},
    {"get_digital_out 1", "OK O1=1"},
    {"set_digital_out_all 15 0", "OK"},
    {"get_digital_out_all", "OK O0=0 O1=0 O2=0 O3=0 O4=0 O5=1 O6=0 O7=1"},
    {"set_pwm_out 0 1023", "OK"},
    {"get_pwm_out 0", "OK PWM0=1023"},
    {"set_output 255 1 2 5 6", "OK"}, // PWM 1 only
    {"get_output", "OK O0=1 O1=0 O2=0 O3=0 O4=0 O5=0 O6=0 O7=0 PWM0=1023 PWM1=6"},
    {"set_debounce_time 0 50000", "OK"},
    {"get_debounce_time 0", "OK DEB0=50000"},
    {"set_digital_mode 7 3", "OK"},
    {"get_digital_mode 7", "OK M7=3"},
    {"set_pwm_mode 0 2", "OK"},
    {"get_pwm_mode 0", "OK M0=2"},
    {"set_min_report_interval 10", "OK"},
    {"get_min_report_interval", "OK MIN=10"},
    {"set_max_report_interval 300", "OK"},
    {"get_max_report_interval", "OK MAX=300"},
    {"set_counter 1 500", "OK"},
    {"query_config1", "OK"},
    {"query_output", "OK"},
    {"query_counter_debounce", "OK"},
    {"flush", "OK"},
    {"poll", "OK"},
    {"GET_COUNTER 2", "ERROR unknown command 'GET_COUNTER'"},
    {"get_counters 2", "ERROR unknown command 'get_counters'"},
    {"", nullptr},
    {" \t ", nullptr},
    {"  get_counter 2\r", "OK C2=7"},
    {"\tget_counter \t 2  further words\t\r\n\v", "OK C2=7"},
    {"get_counter +2", "OK C2=7"},
    {"reset", "OK"},
    {"get_output", "OK O0=0 O1=0 O2=0 O3=0 O4=0 O5=0 O6=0 O7=0 PWM0=0 PWM1=0"},
    {"get_max_report_interval", "OK MAX=100"},
    // Answered after the card applied every report before it.
    {"query_config1", "OK"},
};

TEST_F(Commands, EveryCommandAnswersWithItsReply) {
    presetCard();
    auto child = interactive();
    for (const Exchange &e : kSession) {
        SCOPED_TRACE(e.line);
        child->write(std::string(e.line) + "\n");
        if (e.reply != nullptr) {
            EXPECT_EQ(reply(*child).value_or("(no reply)"), e.reply);
        }
    }
    child->write("quit\n");
    EXPECT_EQ(child->wait(), 0);
    EXPECT_EQ(bus.Counters(0)[1], 0) << "reset loads the counters with 0";
}

TEST_F(Commands, SettersReachTheCard) {
    auto child = interactive();
    EXPECT_EQ(ask(*child, "set_output 255 129 3 700 12"), "OK");
    EXPECT_EQ(ask(*child, "set_counter 3 4242"), "OK");
    EXPECT_EQ(ask(*child, "set_min_report_interval 15"), "OK");
    // Answered after the card applied every report before it.
    EXPECT_EQ(ask(*child, "query_output"), "OK");
    child->write("quit\n");
    ASSERT_EQ(child->wait(), 0);
    hidcard::OutputLevels expected;
    expected.digitalOut = 129;
    expected.pwmOut[0] = 700;
    expected.pwmOut[1] = 12;
    EXPECT_EQ(bus.Outputs(0), expected);
    EXPECT_EQ(bus.Counters(0)[3], 4242);
    EXPECT_EQ(bus.Config(0).minReportInterval, 15);
}

// --wait: a service started before its board is plugged in opens it once
// it comes, and then runs as without the option.
TEST_F(Commands, WaitOpensTheBoardOnceItIsPluggedIn) {
    bus.Unplug(0);
    std::thread plug([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        bus.Plug(0);
    });
    const Result r = run({"--wait", "-c", "set_digital_out_all 255 66"});
    plug.join();
    EXPECT_EQ(r.lines(), std::vector<std::string>{"OK"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(bus.Outputs(0).digitalOut, 66);
}

// An argument error prints one line and ends the loop as "quit" does; the
// library is not called.
struct ArgumentCase {
    const char *line;
    const char *error;
};

void PrintTo(const ArgumentCase &c, std::ostream *os) {
    *os << c.line;
}

class ArgumentErrors : public Commands, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(ArgumentErrors, PrintTheReasonAndEndTheLoopWithStatusZero) {
    auto child = interactive();
    child->write(std::string(GetParam().line) + "\nset_digital_out 7 1\n");
    EXPECT_EQ(reply(*child).value_or("(no reply)"), GetParam().error);
    EXPECT_EQ(child->wait(), 0);
    auto rest = child->rest();
    EXPECT_EQ(rest.find("OK"), std::string::npos) << "the loop went on: " << rest;
    EXPECT_EQ(bus.Outputs(0).digitalOut, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ArgumentErrors,
    ::testing::Values(
        ArgumentCase{"set_digital_out 8 1", "ERROR illegal value for \"port\" - must be 0..7"},
        ArgumentCase{"set_digital_out 8 x", "ERROR illegal value for \"port\" - must be 0..7"},
        ArgumentCase{"set_digital_out 3", "ERROR premature end of command - expected \"val\""},
        ArgumentCase{"get_counter", "ERROR premature end of command - expected \"counter\""},
        ArgumentCase{"set_pwm_out 0 0x10", "ERROR parse error for \"val\" at 'x10'"},
        ArgumentCase{"get_analog_in one", "ERROR parse error for \"port\" at 'one'"},
        ArgumentCase{"get_digital_mode -1", "ERROR illegal value for \"port\" - must be 0..7"},
        ArgumentCase{"set_output 255 255 3 1024 0",
                     "ERROR illegal value for \"anlog1\" - must be 0..1023"},
        ArgumentCase{"set_output 255 255 3 0 1024",
                     "ERROR illegal value for \"anlog1\" - must be 0..1023"},
        ArgumentCase{"set_output 255 255 4 0 0",
                     "ERROR illegal value for \"analogMask\" - must be 0..3"},
        ArgumentCase{"set_min_report_interval 9",
                     "ERROR illegal value for \"us100\" - must be 10..50000"},
        ArgumentCase{"set_max_report_interval 50001",
                     "ERROR illegal value for \"us100\" - must be 10..50000"},
        // Tested whole before narrowing: 2^32 would be 0 as a 32-bit value.
        ArgumentCase{"set_counter 0 4294967296",
                     "ERROR illegal value for \"val\" - must be 0..65535"},
        ArgumentCase{"set_counter 0 -99999999999999999999999",
                     "ERROR illegal value for \"val\" - must be 0..65535"},
        ArgumentCase{"set_auto_flush 2", "ERROR illegal value for \"flag\" - must be 0..1"}));

TEST_F(Commands, QuitAndArgumentErrorEndWithZeroEndOfInputWithFour) {
    auto quit = interactive();
    quit->write("quit\nset_digital_out 0 1\n");
    EXPECT_EQ(quit->wait(), 0);
    quit.reset();
    auto eof = interactive();
    eof->write("poll\n");
    EXPECT_EQ(reply(*eof), "OK");
    eof->closeInput();
    EXPECT_EQ(eof->wait(), 4);
    EXPECT_EQ(bus.Outputs(0).digitalOut, 0) << "nothing after quit was run";
}

TEST_F(Commands, LibraryFailureEndsTheLoopWithStatusFour) {
    auto child = interactive();
    bus.SetFault(0, hidcardsim::Fault::NoAnswer, true);
    child->write("query_output\npoll\n");
    auto error = reply(*child);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with("ERROR ") && error->find("card number 0") != std::string::npos)
        << *error;
    EXPECT_EQ(child->wait(), 4);
    EXPECT_EQ(child->rest().find("OK"), std::string::npos) << "the loop went on";
}

// fgets() with 1024 bytes: at most 1023 characters a line, the rest of a
// longer line is the next line.  The "x" is the 1023rd character: one less
// and it would start a line of its own, one more and "get_counter 3" would
// lose its "g".
TEST_F(Commands, LongLineIsCutAfter1023Characters) {
    bus.Pulse(0, 2, 7);
    bus.Pulse(0, 3, 9);
    auto child = interactive();
    std::string first = "get_counter 2";
    first += std::string(1022 - first.size(), ' ') + "x";
    ASSERT_EQ(first.size(), 1023u);
    child->write(first + "get_counter 3\nquit\n");
    EXPECT_EQ(reply(*child), "OK C2=7");
    EXPECT_EQ(reply(*child), "OK C3=9");
    EXPECT_EQ(child->wait(), 0);
    EXPECT_EQ(child->rest().find("ERROR"), std::string::npos);
}

// A last line without a newline is still a line.
TEST_F(Commands, LastLineWithoutNewlineIsRun) {
    auto child = interactive();
    child->write("set_digital_out 6 1");
    child->closeInput();
    EXPECT_EQ(reply(*child), "OK");
    EXPECT_EQ(child->wait(), 4);
}

TEST_F(Commands, HexSendsItsEightBytesUnchanged) {
    auto child = interactive();
    const std::size_t before = bus.Received(0).size();
    // 100 keeps its low 8 bits (0x00), -1 gives 0xFF; words after the
    // eighth are ignored.
    child->write("hex 3 100 -1 0x41 +a 0 e1 0 99\n");
    ASSERT_TRUE(bus.WaitReceived(0, before + 1, kPrompt));
    EXPECT_EQ(bus.Received(0)[before],
              (std::vector<std::uint8_t>{0, 0x03, 0x00, 0xFF, 0x41, 0x0A, 0x00, 0xE1, 0x00}));
    child->write("poll\n");
    EXPECT_EQ(reply(*child), "OK") << "hex prints nothing on success";
    child->write("quit\n");
    EXPECT_EQ(child->wait(), 0);
}

TEST_F(Commands, HexByteErrorsLeaveTheLoopRunning) {
    auto child = interactive();
    const std::size_t before = bus.Received(0).size();
    EXPECT_EQ(ask(*child, "hex 1 2"), "ERROR unexpected end of command - expected byte 2");
    EXPECT_EQ(ask(*child, "hex"), "ERROR unexpected end of command - expected byte 0");
    EXPECT_EQ(ask(*child, "hex 1 2 3 4 5 6 7 zz"), "ERROR parse error in byte 7 at or near 'zz'");
    EXPECT_EQ(ask(*child, "hex 0x1g 2 3 4 5 6 7 8"), "ERROR parse error in byte 0 at or near 'g'");
    EXPECT_EQ(ask(*child, "poll"), "OK");
    child->write("quit\n");
    EXPECT_EQ(child->wait(), 0);
    EXPECT_EQ(bus.Received(0).size(), before) << "a bad hex command sent something";
}

// The send fails; whether the failed card also makes the monitor's receive
// fail first or not, exactly one "ERROR" line comes out, and status 6.
TEST_F(Commands, HexSendFailureEndsWithStatusSix) {
    auto child = interactive();
    bus.SetFault(0, hidcardsim::Fault::RefuseWrites, true);
    child->write("hex 3 0 0 0 0 0 0 0\npoll\n");
    EXPECT_EQ(child->wait(), 6);
    Result r{child->rest(), 6};
    int errors = 0;
    for (const std::string &l : r.lines()) {
        EXPECT_TRUE(l.starts_with("STAT ") || l.starts_with("ERROR ")) << l;
        errors += l.starts_with("ERROR ");
    }
    EXPECT_EQ(errors, 1) << r.out;
}

// The one-command mode: the command's reply, and status 0 whatever it did.
struct OneCommandCase {
    std::vector<std::string> args;
    std::string out; // without monitor lines
    int status;
};

void PrintTo(const OneCommandCase &c, std::ostream *os) {
    for (const std::string &a : c.args)
        *os << "'" << a << "' ";
}

class OneCommand : public SimCardTest, public ::testing::WithParamInterface<OneCommandCase> {};

TEST_P(OneCommand, PrintsTheReplyAndEnds) {
    Result r = run(GetParam().args);
    EXPECT_EQ(r.out, GetParam().out);
    EXPECT_EQ(r.status, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OneCommand,
    ::testing::Values(
        OneCommandCase{{"-c", "set_digital_out 2 1"}, "OK\n", 0},
        OneCommandCase{{"-c", "get_max_report_interval"}, "OK MAX=100\n", 0},
        OneCommandCase{{"-c", "quit"}, "", 0}, OneCommandCase{{"-c", ""}, "", 0},
        OneCommandCase{{"-c", "nonsense 1"}, "ERROR unknown command 'nonsense'\n", 0},
        OneCommandCase{
            {"-c", "set_digital_out 9 0"}, "ERROR illegal value for \"port\" - must be 0..7\n", 0},
        OneCommandCase{{"-c", "hex 1"}, "ERROR unexpected end of command - expected byte 1\n", 0},
        // A word echoed into a reply shows its control characters escaped, so
        // the reply stays one line.
        OneCommandCase{
            {"-c", "get_counter 0\nquit"}, "ERROR parse error for \"counter\" at '\\nquit'\n", 0},
        OneCommandCase{{"-c", "get\rx 1"}, "ERROR unknown command 'get\\rx'\n", 0},
        // "help" is for a person at a terminal; scripts see what they always saw.
        OneCommandCase{{"-c", "help"}, "ERROR unknown command 'help'\n", 0},
        // The last -c wins; -x changes nothing outside the interactive mode.
        OneCommandCase{{"-x", "-c", "get_pwm_out 7", "-c", "get_pwm_out 1"}, "OK PWM1=0\n", 0}));

TEST_F(Commands, OneCommandThenOneStatus) {
    bus.SetDigitalInputs(0, 0b11);
    bus.SetAnalog(0, 1, 77);
    bus.Pulse(0, 4, 65535);
    Result r = run({"-c", "set_digital_out 0 1", "-r"});
    EXPECT_EQ(r.out, "OK\nSTAT 3 0 77 0 0 0 0 65535\n");
    EXPECT_EQ(r.status, 0);
    ASSERT_TRUE(bus.WaitReceived(0, 4, kPrompt)); // the open's three queries and the output
    EXPECT_EQ(bus.Outputs(0).digitalOut, 1);
}

// The reply of -c comes out at once, before the -r receive waits (here on
// a card that sends no status).
TEST_F(Commands, OneCommandReplyComesBeforeTheStatusRead) {
    bus.SetFault(0, hidcardsim::Fault::NoStatus, true);
    Child child({{"-c", "set_digital_out 0 1", "-r"}, dir.path()});
    EXPECT_EQ(child.line(2s), "OK");
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 128 + SIGTERM);
}

// Run right after the open, an input getter answers the card's inputs, not
// the zeros of a status that has not arrived yet.
TEST_F(Commands, OneCommandInputGettersAnswerTheCardsInputs) {
    bus.SetDigitalInputs(0, 0b00100);
    bus.SetAnalog(0, 1, 300);
    bus.Pulse(0, 3, 7);
    const std::pair<const char *, const char *> kGetters[] = {
        {"get_counter 3", "OK C3=7\n"},
        {"get_analog_in 1", "OK A1=300\n"},
        {"get_digital_in 2", "OK I2=1\n"},
        {"get_digital_in_all", "OK I0=0 I1=0 I2=1 I3=0 I4=0\n"},
    };
    for (int round = 0; round < 5; ++round)
        for (auto [command, reply] : kGetters) {
            Result r = run({"-c", command});
            EXPECT_EQ(r.out, reply) << command;
            EXPECT_EQ(r.status, 0);
        }
}

// A card that stays silent: the receive gives up after its 10 s.
TEST_F(Commands, OneStatusReadFailureEndsWithStatusThree) {
    bus.SetFault(0, hidcardsim::Fault::NoStatus, true);
    Child child({{"-r"}, dir.path()});
    EXPECT_EQ(child.line(30s), "ERROR Timeout waiting for report of K8055 card number 0");
    EXPECT_EQ(child.wait(), 3);
}

} // namespace

namespace {

std::string readFile(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// A whole session through pipes gives the bytes that the program printed
// before the terminal mode existed (fixtures/piped_session.out was recorded
// from that program with the same input): every reply form, the errors that
// go on and the argument error that ends the loop.  The card's inputs never
// change, so its first status is the one STAT line, and the input is sent
// once it is out.
TEST_F(Commands, PipedSessionPrintsTheRecordedBytes) {
    const std::string fixtures = HIDCARD_SOURCE_DIR "/tests/cmd/fixtures/";
    const std::string expected = readFile(fixtures + "piped_session.out");
    ASSERT_FALSE(expected.empty());
    std::string first;
    auto child = interactive({}, &first);
    child->write(readFile(fixtures + "piped_session.in"));
    EXPECT_EQ(child->wait(), 0);
    EXPECT_EQ(first + "\n" + child->rest(), expected);
}

} // namespace
