// Hotplug notices, hidcard_wait_present and reconnect over hidraw, against
// cards the kernel really holds: an unplug destroys the uhid device (its
// hidraw node goes), a plug creates it anew.  The checks the sim bus
// passes, on the real bus.
#include "hidcard/hidcard.h"
#include "hidcardsim/uhid_transport.h"
#include "test_card.h"
#include "tests/lib/hotplug_checks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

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

} // namespace
} // namespace vmtest
