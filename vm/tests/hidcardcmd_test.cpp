// hidcardcmd as a user runs it, over the hidraw bus: its list, one-command,
// one-status and interactive modes against cards the kernel holds (uhid
// devices served by the emulator's card model in this process).
#include "hidcardsim/uhid_transport.h"
#include "process.h"
#include "test_card.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vmtest {
namespace {

using Bytes = std::vector<std::uint8_t>;

class Hidcardcmd : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv("HIDCARD_SIM_DIR");
        cards.AddCard(0);
        ASSERT_FALSE(FindHidraw(0).empty());
    }
    // The last write that reached card `card`, report id first.
    // What the card got last, once it is `want` or 5 s have passed: a write
    // reaches the card through the kernel after the program has gone on.
    Bytes LastWrite(int card, const Bytes &want) {
        Bytes last;
        for (int i = 0; i < 500; ++i) {
            auto all = cards.Received(card);
            last = all.empty() ? Bytes{} : all.back();
            if (last == want)
                break;
            std::this_thread::sleep_for(10ms);
        }
        return last;
    }

    hidcardsim::UhidTransport cards;
};

TEST_F(Hidcardcmd, ListShowsThePresentCards) {
    cards.AddCard(2);
    ASSERT_FALSE(FindHidraw(2).empty());
    Process p({"hidcardcmd", "-l"});
    EXPECT_EQ(p.ReadAll(10s), "BOARDS 0 2\n");
    EXPECT_EQ(p.Wait(10s), 0);
}

struct CommandCase {
    const char *name;
    const char *command;
    const char *reply; // all of standard output
    Bytes lastWrite;   // what the card got last (after open's queries)
};

class OneCommand : public Hidcardcmd, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(OneCommand, RepliesAndReachesTheCard) {
    const CommandCase &c = GetParam();
    cards.SetOutputs(0, {0x5A, {100, 200}});
    Process p({"hidcardcmd", "-c", c.command});
    EXPECT_EQ(p.ReadAll(10s), c.reply);
    EXPECT_EQ(p.Wait(10s), 0);
    EXPECT_EQ(LastWrite(0, c.lastWrite), c.lastWrite);
}

const Bytes kQueryDebounce = {0, 6, 0, 0, 0, 0, 0, 0, 0};

INSTANTIATE_TEST_SUITE_P(
    Hidraw, OneCommand,
    ::testing::Values(
        CommandCase{"setter", "set_digital_out 3 1", "OK\n", {0, 3, 0x08, 0x08, 0, 0, 0, 0, 0}},
        CommandCase{"getter", "get_output",
                    "OK O0=0 O1=1 O2=0 O3=1 O4=1 O5=0 O6=1 O7=0 PWM0=100 PWM1=200\n",
                    kQueryDebounce},
        CommandCase{"hex", "hex 41 ff 0 1 2 3 4 0x105", "", {0, 0x41, 0xFF, 0, 1, 2, 3, 4, 5}},
        CommandCase{"argument_error", "set_pwm_out 0 0x10",
                    "ERROR parse error for \"val\" at 'x10'\n", kQueryDebounce}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(Hidcardcmd, OneStatusPrintsTheCardsInputs) {
    cards.AddCard(1);
    ASSERT_FALSE(FindHidraw(1).empty());
    cards.SetDigitalInputs(1, 0x15);
    cards.SetAnalog(1, 0, 300);
    cards.SetAnalog(1, 1, 1023);
    cards.Pulse(1, 4, 7);
    Process p({"hidcardcmd", "-b", "1", "-r"});
    EXPECT_EQ(p.ReadAll(10s), "STAT 21 300 1023 0 0 0 0 7\n");
    EXPECT_EQ(p.Wait(10s), 0);
}

TEST_F(Hidcardcmd, InteractiveMonitorsAndAnswersUntilQuit) {
    Process p({"hidcardcmd"});
    std::string line;
    ASSERT_TRUE(p.ReadUntil("STAT ", line, 10s)) << "no first status line";
    EXPECT_EQ(line, "STAT 0 0 0 0 0 0 0 0");
    cards.SetDigitalInput(0, 0, true);
    ASSERT_TRUE(p.ReadUntil("STAT ", line, 10s));
    EXPECT_EQ(line, "STAT 1 0 0 0 0 0 0 0");
    p.Write("get_digital_in 0\n");
    ASSERT_TRUE(p.ReadUntil("OK", line, 10s));
    EXPECT_EQ(line, "OK I0=1");
    p.Write("set_pwm_out 1 513\n");
    ASSERT_TRUE(p.ReadUntil("OK", line, 10s));
    const Bytes pwm{0, 3, 0, 0, 2, 0, 0, 0x02, 0x01};
    EXPECT_EQ(LastWrite(0, pwm), pwm);
    p.Write("quit\n");
    EXPECT_EQ(p.Wait(10s), 0);
}

TEST_F(Hidcardcmd, InteractiveEndsWhenTheCardIsUnplugged) {
    // Standard input stays open: the program must end by itself.
    Process p({"hidcardcmd", "-x"});
    std::string line;
    ASSERT_TRUE(p.ReadUntil("HEX ", line, 10s)) << "no raw report line";
    cards.Unplug(0);
    ASSERT_TRUE(p.ReadUntil("ERROR", line, 10s)) << "no error line after unplug";
    EXPECT_EQ(line, "ERROR ReadFile() failed for card 0 - Input/output error");
    EXPECT_EQ(p.Wait(10s), 4);
}

} // namespace
} // namespace vmtest
