// Hotplug notices, hidcard_wait_present and reconnect over hidraw, against
// cards the kernel really holds: an unplug destroys the uhid device (its
// hidraw node goes), a plug creates it anew.  The checks the sim bus
// passes, on the real bus.
#include "hidcard/hidcard.h"
#include "hidcardsim/uhid_transport.h"
#include "test_card.h"
#include "tests/lib/hotplug_checks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vmtest {
namespace {

class Hotplug : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv("HIDCARD_SIM_DIR");
        hidcard_exit();
        ASSERT_EQ(hidcard_init(), 0) << hidcard_last_error();
    }
    void TearDown() override {
        hidcard_hotplug_close();
        hidcard_exit();
        // Every card's device goes with the transport; wait until the
        // kernel dropped them, so the next test starts with none.
        transport.reset();
        for (int card = 0; card < 4; ++card)
            EXPECT_TRUE(WaitHidrawGone(card));
    }

    std::unique_ptr<hidcardsim::UhidTransport> transport =
        std::make_unique<hidcardsim::UhidTransport>();
    hotplugcheck::Cards<hidcardsim::UhidTransport> cards{*transport};
    std::function<bool(int)> opened = [this](int card) { return transport->Opened(card); };
};

TEST_F(Hotplug, NoticesForCardsInAnyOrder) {
    hotplugcheck::NoticesInAnyOrder(cards);
}

TEST_F(Hotplug, WaitPresentReturnsWhenTheCardArrives) {
    hotplugcheck::WaitPresent(cards);
}

TEST_F(Hotplug, WhatTheProgramSetIsReappliedAndTheRestReadBack) {
    hotplugcheck::Reapplies(cards);
}

TEST_F(Hotplug, ACardOfAnotherNumberIsNotTakenForTheOldOne) {
    hotplugcheck::AnotherNumberIsNotTheOldCard(cards, opened);
}

TEST_F(Hotplug, CloseAndExitDoNotWaitForAReconnectThatHangs) {
    hotplugcheck::CloseDuringReconnect(cards, opened);
}

TEST_F(Hotplug, AHundredPlugsWithAStagerAndAReceiver) {
    hotplugcheck::HundredPlugs(cards);
}

// As with udevd: the node first appears for root only, and access comes
// when the rule has run.  A program (here a child running as nobody) that
// waits for the card hears of it only once it can open it, not before, and
// not only at the 3 s bound.
TEST_F(Hotplug, AnArrivalWaitsUntilTheNodeMayBeOpened) {
    cards.Plug(1);
    const std::string node = FindHidraw(1);
    ASSERT_FALSE(node.empty());
    ASSERT_EQ(chmod(node.c_str(), 0600), 0);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeFds[0]);
        int result[2] = {-1, -1};
        if (setgid(65534) == 0 && setuid(65534) == 0) {
            hidcard_exit();
            hidcard_init();
            const auto start = std::chrono::steady_clock::now();
            result[0] = hidcard_wait_present(1, 10000);
            result[1] = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - start)
                                             .count());
            if (result[0] == 1 && hidcard_open(1) != 0)
                result[0] = -2;
        }
        (void)!write(pipeFds[1], result, sizeof result);
        _exit(0);
    }
    close(pipeFds[1]);
    std::this_thread::sleep_for(700ms);
    ASSERT_EQ(chmod(node.c_str(), 0666), 0); // the rule ran
    int result[2] = {0, 0};
    EXPECT_EQ(read(pipeFds[0], result, sizeof result), static_cast<ssize_t>(sizeof result));
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(result[0], 1) << "the child could not open the card after its arrival";
    EXPECT_GE(result[1], 600);
    EXPECT_LT(result[1], 2500);
}

} // namespace
} // namespace vmtest
