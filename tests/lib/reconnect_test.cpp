// Reconnect against the emulator: a card with reconnect on is unplugged and
// plugged back, and what the program set reaches the card that came back.
#include "hotplug_checks.h"
#include "sim_fixture.h"

#include "hidcard/protocol.h"

#include <atomic>
#include <cstring>
#include <poll.h>
#include <thread>

namespace hidtest {
namespace {

using hotplugcheck::WaitUntil;

// Helpers for a card that leaves and returns. A failed ASSERT_ in them ends just the helper, not
// the test that called it. Unplug and Plug act on the emulated bus, so GoAway and ComeBack wait
// until hidcard_card_away reports the change.
class Reconnect : public SimFixture {
  protected:
    void OpenWithReconnect(int card = 0, int flags = HIDCARD_RECONNECT) {
        OpenCard(card);
        // The call returns the flags set before, so 0 also proves that reconnect was off after the
        // open.
        ASSERT_EQ(hidcard_set_reconnect(card, flags), 0) << hidcard_last_error();
    }
    void GoAway(int card = 0) {
        sim().Unplug(card);
        ASSERT_TRUE(WaitUntil([&] { return hidcard_card_away(card) == 1; }))
            << hidcard_last_error();
    }
    void ComeBack(int card = 0) {
        sim().Plug(card);
        ASSERT_TRUE(WaitUntil([&] { return hidcard_card_away(card) == 0; }))
            << hidcard_last_error();
    }
    // The first event after the gap, skipping the reports read before.
    HidcardEvent FirstAfterGap(int card = 0) {
        HidcardEvent e{};
        // Both limits end the search if the flag is missing. After 100 events without it the last
        // one is returned as it is, so a caller has to check the flag itself.
        for (int i = 0; i < 100; ++i) {
            e.size = sizeof e;
            if (hidcard_recv_event(card, &e, 2000) != 0) {
                ADD_FAILURE() << hidcard_last_error();
                break;
            }
            if (e.flags & HIDCARD_EVENT_AFTER_GAP)
                break;
        }
        return e;
    }
};

TEST_F(Reconnect, OffByDefaultAndFlagsAreChecked) {
    OpenCard();
    EXPECT_EQ(hidcard_set_reconnect(0, 5), -1);
    EXPECT_STREQ(hidcard_last_error(), "Invalid reconnect flags 5");
    // The counters flag is refused on its own; together with HIDCARD_RECONNECT it is accepted.
    EXPECT_EQ(hidcard_set_reconnect(0, HIDCARD_RECONNECT_COUNTERS), -1);
    EXPECT_EQ(hidcard_set_reconnect(1, HIDCARD_RECONNECT), -1);
    EXPECT_STREQ(hidcard_last_error(), "K8055 card number 1 not open");
    EXPECT_EQ(hidcard_set_reconnect(0, HIDCARD_RECONNECT), 0);
    EXPECT_EQ(hidcard_set_reconnect(0, 0), HIDCARD_RECONNECT);
    // Off: the card fails for good, as it always did.
    sim().Unplug(0);
    for (int i = 0; i < 5 && hidcard_recv(0, nullptr) == 0; ++i) {
    } // a status report read before the card went
    EXPECT_EQ(hidcard_recv(0, nullptr), -1);
    EXPECT_STREQ(hidcard_last_error(), "ReadFile() failed for card 0 - Input/output error");
    // Plugging the card back does not revive it: after a pause the query still fails with the text
    // of the first error, and hidcard_card_away gives -1 instead of 1.
    sim().Plug(0);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(hidcard_query_output(0), -1);
    EXPECT_STREQ(hidcard_last_error(), "ReadFile() failed for card 0 - Input/output error");
    EXPECT_EQ(hidcard_card_away(0), -1);
}

TEST_F(Reconnect, AnAwayCardFailsFastStagesAndWaitsInReceives) {
    OpenWithReconnect();
    const int eventFd = hidcard_event_fd(0);
    GoAway();
    struct Call {
        const char *what;
        int32_t (*call)();
    };
    const Call fast[] = {
        {"query", [] { return hidcard_query_config1(0); }},
        {"send raw",
         [] {
             const std::uint8_t r[8] = {};
             return hidcard_send_raw(0, r);
         }},
        {"getter", [] { return hidcard_get_digital_out_all(0); }},
        {"poll", [] { return hidcard_poll(0); }},
        {"receive, timeout 0", [] { return hidcard_recv_timeout(0, nullptr, 0); }},
    };
    for (const Call &c : fast) {
        SCOPED_TRACE(c.what);
        EXPECT_LT(MillisOf([&] { EXPECT_EQ(c.call(), -1); }), 100);
        EXPECT_STREQ(hidcard_last_error(), "K8055 card number 0 away");
    }
    // Reports read before the card went come first; then a receive waits
    // its time, and says the card is away.
    while (hidcard_recv_raw_timeout(0, nullptr, 0) == 0) {
    }
    const long long ms = MillisOf([] { EXPECT_EQ(hidcard_recv_raw_timeout(0, nullptr, 150), -1); });
    EXPECT_GE(ms, 140);
    EXPECT_STREQ(hidcard_last_error(), "K8055 card number 0 away");
    // Unlike the calls above, setters succeed while the card is away. The values are kept and
    // checked on the emulator after the comeback: 0xA5 under mask 0xFF, and 77 on the second PWM
    // output.
    EXPECT_EQ(hidcard_set_digital_out_all(0, 0xFF, 0xA5), 0) << hidcard_last_error();
    EXPECT_EQ(hidcard_set_pwm_out(0, 1, 77), 0) << hidcard_last_error();
    EXPECT_EQ(hidcard_event_fd(0), eventFd);
    pollfd p{eventFd, POLLIN, 0};
    // With the old reports drained, the descriptor is not readable during the gap.
    EXPECT_EQ(poll(&p, 1, 0), 0);
    // Plugging in 50 ms later from another thread lets the receive below start while the card is
    // still away.
    std::thread plug([&] {
        std::this_thread::sleep_for(50ms);
        sim().Plug(0);
    });
    // A receive that waits through the comeback gets the card's next report.
    StatusBlock s{};
    EXPECT_EQ(hidcard_recv_timeout(0, &s, 3000), 0) << hidcard_last_error();
    plug.join();
    EXPECT_EQ(poll(&p, 1, 2000), 1);
    const HidcardEvent e = FirstAfterGap();
    EXPECT_TRUE(e.flags & HIDCARD_EVENT_AFTER_GAP);
    EXPECT_EQ(e.reconnects, 1u);
    // The outputs are read right after this, so the staged values have to be on the card by the
    // time it stops being away.
    ASSERT_TRUE(WaitUntil([] { return hidcard_card_away(0) == 0; }));
    EXPECT_EQ(sim().Outputs(0).digitalOut, 0xA5);
    EXPECT_EQ(sim().Outputs(0).pwmOut[1], 77);
    EXPECT_EQ(hidcard_get_digital_out_all(0), 0xA5);
    EXPECT_EQ(hidcard_query_output(0), 0) << hidcard_last_error();
}

TEST_F(Reconnect, CountersAreLoadedWithTheirLastValuesOnlyWhenAsked) {
    for (int flags : {HIDCARD_RECONNECT, HIDCARD_RECONNECT | HIDCARD_RECONNECT_COUNTERS}) {
        SCOPED_TRACE(flags);
        OpenWithReconnect(0, flags);
        sim().Pulse(0, 1, 6);
        // The library can load only counts it has seen, so the unplug waits until a status report
        // has shown 6.
        ASSERT_TRUE(WaitUntil([] {
            StatusBlock s{};
            return hidcard_recv(0, &s) == 0 && s.counter[1] == 6;
        }));
        GoAway();
        ComeBack();
        // A card plugged back starts counting from 0; the 6 returns just with the counters flag.
        EXPECT_EQ(sim().Counters(0)[1], flags & HIDCARD_RECONNECT_COUNTERS ? 6 : 0);
        // Closing lets the next round open the card afresh, where OpenWithReconnect expects the
        // old flags to be 0 again.
        ASSERT_EQ(hidcard_close(0), 0);
    }
}

class ReconnectChecks : public SimFixture {
  protected:
    void SetUp() override {
        // The base has to run first: sim() dereferences the bus that it creates.
        SimFixture::SetUp();
        cards = std::make_unique<hotplugcheck::Cards<hidcardsim::SimBus>>(sim());
    }
    std::unique_ptr<hotplugcheck::Cards<hidcardsim::SimBus>> cards; // the bus is made by SetUp
    // Looks from the emulator's side whether something is connected to the card, without asking
    // the library.
    std::function<bool(int)> opened = [this](int card) { return sim().Connections(card) > 0; };
};

TEST_F(ReconnectChecks, WhatTheProgramSetIsReappliedAndTheRestReadBack) {
    hotplugcheck::Reapplies(*cards);
}

TEST_F(ReconnectChecks, ACardOfAnotherNumberIsNotTakenForTheOldOne) {
    hotplugcheck::AnotherNumberIsNotTheOldCard(*cards, opened);
}

TEST_F(ReconnectChecks, CloseAndExitDoNotWaitForAReconnectThatHangs) {
    hotplugcheck::CloseDuringReconnect(*cards, opened);
}

TEST_F(ReconnectChecks, AHundredPlugsWithAStagerAndAReceiver) {
    hotplugcheck::HundredPlugs(*cards);
}

} // namespace
} // namespace hidtest
