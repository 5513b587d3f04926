// Reconnect against the emulator: a card with reconnect on is unplugged and
// plugged back, and what the program set reaches the card that came back.
#include "sim_fixture.h"

#include "hidcard/protocol.h"

#include <atomic>
#include <cstring>
#include <poll.h>
#include <thread>

namespace hidtest {
namespace {

// Polls pred every millisecond until it holds or the time is up.
template <typename Pred> bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = 3000ms) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class Reconnect : public SimFixture {
  protected:
    void OpenWithReconnect(int card = 0, int flags = HIDCARD_RECONNECT) {
        OpenCard(card);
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
    EXPECT_EQ(hidcard_set_digital_out_all(0, 0xFF, 0xA5), 0) << hidcard_last_error();
    EXPECT_EQ(hidcard_set_pwm_out(0, 1, 77), 0) << hidcard_last_error();
    EXPECT_EQ(hidcard_event_fd(0), eventFd);
    pollfd p{eventFd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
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
    ASSERT_TRUE(WaitUntil([] { return hidcard_card_away(0) == 0; }));
    EXPECT_EQ(sim().Outputs(0).digitalOut, 0xA5);
    EXPECT_EQ(sim().Outputs(0).pwmOut[1], 77);
    EXPECT_EQ(hidcard_get_digital_out_all(0), 0xA5);
    EXPECT_EQ(hidcard_query_output(0), 0) << hidcard_last_error();
}

TEST_F(Reconnect, WhatTheProgramSetIsReappliedAndTheRestReadBack) {
    OpenWithReconnect();
    ASSERT_EQ(hidcard_set_auto_flush(0, 0), 1);
    hidcard_set_digital_mode(0, 2, 3);
    hidcard_set_max_report_interval(0, 400);
    hidcard_set_debounce_time(0, 4, 900);
    hidcard_set_digital_out(0, 7, 1);
    ASSERT_EQ(hidcard_flush(0), 0) << hidcard_last_error();
    GoAway();
    // Staged and flushed while away: kept, and applied on the comeback.
    hidcard_set_pwm_out(0, 0, 512);
    hidcard_set_counter(0, 3, 4321);
    ASSERT_EQ(hidcard_flush(0), 0) << hidcard_last_error();
    ComeBack();
    const auto config = sim().Config(0);
    EXPECT_EQ((config.digitalMode >> 4) & 3, 3);
    EXPECT_EQ(config.maxReportInterval, 400);
    EXPECT_EQ(config.minReportInterval, 10); // as at open
    EXPECT_EQ(sim().Debounce(0)[4], 900);
    EXPECT_EQ(sim().Debounce(0)[0], 1);
    EXPECT_EQ(sim().Outputs(0).digitalOut, 0x80);
    EXPECT_EQ(sim().Outputs(0).pwmOut[0], 512);
    EXPECT_EQ(sim().Counters(0)[3], 4321);
    EXPECT_EQ(hidcard_get_max_report_interval(0), 400);
    EXPECT_EQ(hidcard_get_pwm_out(0, 0), 512);
}

TEST_F(Reconnect, CountersAreLoadedWithTheirLastValuesOnlyWhenAsked) {
    for (int flags : {HIDCARD_RECONNECT, HIDCARD_RECONNECT | HIDCARD_RECONNECT_COUNTERS}) {
        SCOPED_TRACE(flags);
        OpenWithReconnect(0, flags);
        sim().Pulse(0, 1, 6);
        ASSERT_TRUE(WaitUntil([] {
            StatusBlock s{};
            return hidcard_recv(0, &s) == 0 && s.counter[1] == 6;
        }));
        GoAway();
        ComeBack();
        EXPECT_EQ(sim().Counters(0)[1], flags & HIDCARD_RECONNECT_COUNTERS ? 6 : 0);
        ASSERT_EQ(hidcard_close(0), 0);
    }
}

TEST_F(Reconnect, ACardOfAnotherNumberIsNotTakenForTheOldOne) {
    OpenWithReconnect(0);
    GoAway(0);
    AddCard(1);
    ASSERT_EQ(hidcard_wait_present(1, 2000), 1);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(hidcard_card_away(0), 1);
    EXPECT_EQ(sim().Connections(1), 0u);
    ComeBack(0);
    EXPECT_EQ(sim().Connections(1), 0u);
}

TEST_F(Reconnect, CloseAndExitDoNotWaitForAReconnectThatHangs) {
    for (bool viaExit : {false, true}) {
        SCOPED_TRACE(viaExit ? "exit" : "close");
        AddCard(0); // the emulator's own descriptors are not counted
        const int threads = Threads(), fds = OpenDescriptors();
        OpenWithReconnect();
        GoAway();
        // The card comes back but never answers the read-back: the
        // reconnect waits for its answers while the card is closed.
        sim().SetFault(0, hidcardsim::Fault::NoAnswer, true);
        sim().Plug(0);
        ASSERT_TRUE(sim().WaitConnections(0, 2, 2000ms));
        const long long ms = MillisOf([&] {
            if (viaExit)
                EXPECT_EQ(hidcard_exit(), 0);
            else
                EXPECT_EQ(hidcard_close(0), 0);
        });
        EXPECT_LT(ms, 500);
        EXPECT_TRUE(sim().WaitConnections(0, 0, 2000ms));
        EXPECT_EQ(Threads(), threads);
        EXPECT_EQ(OpenDescriptors(), fds);
        sim().SetFault(0, hidcardsim::Fault::NoAnswer, false);
        hidcard_init();
    }
}

// Unplug and plug a hundred times while one thread stages outputs and
// another receives: after every plug the card has what was set last.
TEST_F(Reconnect, AHundredPlugsWithAStagerAndAReceiver) {
    AddCard(0);
    const int threads = Threads(), fds = OpenDescriptors();
    OpenWithReconnect();
    std::atomic<bool> stop{false}, pause{false}, paused{false};
    std::atomic<int> lastSet{-1}, receives{0}, failures{0};
    std::thread stager([&] {
        for (int v = 0; !stop; ++v) {
            if (pause) {
                paused = true;
                std::this_thread::sleep_for(1ms);
                continue;
            }
            paused = false;
            const int value = v & 0xFF;
            if (hidcard_set_output(0, 0xFF, value, 3, value * 3, 1023 - value) != 0) {
                ++failures;
                ADD_FAILURE() << hidcard_last_error();
            } else
                lastSet = value;
        }
    });
    std::thread receiver([&] {
        while (!stop) {
            const int rc = hidcard_recv_raw_timeout(0, nullptr, 100);
            if (rc == 0)
                ++receives;
            else if (rc != HIDCARD_NO_REPORT &&
                     strcmp(hidcard_last_error(), "K8055 card number 0 away") != 0) {
                ADD_FAILURE() << hidcard_last_error();
                stop = true;
            }
        }
    });
    for (int plug = 0; plug < 100 && !stop; ++plug) {
        SCOPED_TRACE(plug);
        sim().Unplug(0);
        ASSERT_TRUE(WaitUntil([] { return hidcard_card_away(0) == 1; }));
        sim().Plug(0);
        ASSERT_TRUE(WaitUntil([] { return hidcard_card_away(0) == 0; }));
        pause = true;
        ASSERT_TRUE(WaitUntil([&] { return paused.load(); }));
        // The last value set is on the card once everything sent arrived.
        const int want = lastSet;
        ASSERT_GE(want, 0);
        ASSERT_TRUE(WaitUntil([&] {
            const auto out = sim().Outputs(0);
            return out.digitalOut == want && out.pwmOut[0] == ((want * 3) & 0xFFFF) &&
                   out.pwmOut[1] == 1023 - want;
        })) << "card has "
            << int(sim().Outputs(0).digitalOut) << ", set last " << want;
        pause = false;
    }
    stop = true;
    stager.join();
    receiver.join();
    EXPECT_EQ(failures, 0);
    EXPECT_GT(receives, 100);
    ASSERT_EQ(hidcard_close(0), 0);
    EXPECT_EQ(Threads(), threads);
    EXPECT_EQ(OpenDescriptors(), fds);
}

} // namespace
} // namespace hidtest
