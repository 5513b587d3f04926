// hidcardsim --uhid as a user runs it: virtual cards that the kernel holds,
// moved by input commands, seen by hidcardcmd over the hidraw bus.
#include "process.h"
#include "test_card.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace vmtest {
namespace {

class HidcardsimUhid : public ::testing::Test {
  protected:
    // Programs started by Process inherit this environment, so the variable has to go before the
    // first one is spawned.
    void SetUp() override { unsetenv("HIDCARD_SIM_DIR"); }
};

TEST_F(HidcardsimUhid, ServesCardsThatHidcardcmdFinds) {
    Process sim({"hidcardsim", "--uhid", "-c", "0,1"});
    ASSERT_FALSE(FindHidraw(0).empty()) << "card 0 never appeared";
    ASSERT_FALSE(FindHidraw(1).empty()) << "card 1 never appeared";
    {
        Process list({"hidcardcmd", "-l"});
        EXPECT_EQ(list.ReadAll(10s), "BOARDS 0 1\n");
    }
    // Input 2 of card 1 is bit 2 of the status mask, so 1 << 2 gives the 4 expected below,
    // followed by analog 513.
    sim.Write("digital 1 2 1\nanalog 1 0 513\n");
    // The commands are applied in order; a status with both follows.
    std::string stat;
    // Write returns once the text is in the pipe, perhaps before it is applied, so an early status
    // may still show old values.
    for (int i = 0; i < 20 && stat != "STAT 4 513 0 0 0 0 0 0\n"; ++i) {
        Process read({"hidcardcmd", "-b", "1", "-r"});
        stat = read.ReadAll(10s);
    }
    EXPECT_EQ(stat, "STAT 4 513 0 0 0 0 0 0\n");
    {
        Process set({"hidcardcmd", "-c", "set_digital_out 7 1"});
        EXPECT_EQ(set.ReadAll(10s), "OK\n");
        Process get({"hidcardcmd", "-c", "query_output"});
        EXPECT_EQ(get.ReadAll(10s), "OK\n");
    }
    sim.Write("unplug 1\n");
    EXPECT_TRUE(WaitHidrawGone(1));
    // Wait must give 0, a normal exit; death by the signal itself would give 128 + 15 = 143.
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(10s), 0);
    EXPECT_TRUE(WaitHidrawGone(0)) << "card 0 outlived hidcardsim";
}

TEST_F(HidcardsimUhid, RunsACommandWhileTheCardsExist) {
    Process sim({"hidcardsim", "--uhid", "-c", "3", "--", "hidcardcmd", "-b", "3", "-c",
                 "get_max_report_interval"});
    EXPECT_EQ(sim.ReadAll(20s), "OK MAX=100\n");
    EXPECT_EQ(sim.Wait(10s), 0);
    EXPECT_TRUE(WaitHidrawGone(3));
}

TEST_F(HidcardsimUhid, WithoutTheUhidNodeItSaysSoAndFails) {
    // No ASSERT may stand between the two renames: it would return from the test and leave the
    // node away for later ones.
    ASSERT_EQ(std::rename("/dev/uhid", "/dev/uhid.away"), 0);
    // The true sends standard error into the same pipe, so ReadAll gets the message.
    Process sim({"hidcardsim", "--uhid"}, true);
    const std::string said = sim.ReadAll(10s);
    const int status = sim.Wait(10s);
    std::rename("/dev/uhid.away", "/dev/uhid");
    EXPECT_NE(status, 0);
    EXPECT_EQ(said, "hidcardsim: Cannot open /dev/uhid - No such file or directory\n");
}

} // namespace
} // namespace vmtest
