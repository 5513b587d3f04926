// The checks of hotplug notices, hidcard_wait_present and reconnect, for
// any bus: the sim bus in the test process (hotplug_test.cpp,
// reconnect_test.cpp) and hidraw over uhid inside the VM
// (vm/tests/hotplug_test.cpp), where an unplug destroys the kernel device.
// The bus is the emulator's SimBus or UhidTransport: cards are added,
// unplugged and plugged back, and their state read at the card.
#pragma once

#include "hidcard/hidcard.h"
#include "hidcardsim/emulator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <ostream>
#include <poll.h>
#include <thread>
#include <vector>

namespace hotplugcheck {

using namespace std::chrono_literals;

// Polls pred every millisecond until it holds or the time is up.
template <typename Pred> bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

inline int CountEntries(const char *dir) {
    int n = 0;
    if (DIR *d = opendir(dir)) {
        while (dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// Descriptors and threads of this process, to find what a test left.
struct Leftovers {
    int fds = CountEntries("/proc/self/fd");
    int threads = CountEntries("/proc/self/task");
    bool operator==(const Leftovers &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const Leftovers &l) {
    return os << l.fds << " descriptors, " << l.threads << " threads";
}

// Nothing is left over once what ended is gone: a joined thread's entry in
// /proc/self/task can outlive the join for a moment (the kernel wakes the
// joiner before it has reaped the thread), so the count may settle late,
// within a second; a thread or descriptor that was left stays counted.
inline void ExpectNoLeftovers(const Leftovers &before) {
    WaitUntil([&] { return Leftovers() == before; }, 1000ms);
    EXPECT_EQ(Leftovers(), before);
}

struct Notice {
    int card;
    unsigned kind;
    bool operator==(const Notice &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const Notice &n) {
    return os << "card " << n.card << (n.kind == HIDCARD_ARRIVED ? " arrived" : " left");
}

// The next notice within timeoutMs, or card -1 when none came.
inline Notice Next(int timeoutMs = 5000, HidcardHotplug *out = nullptr) {
    HidcardHotplug n{};
    n.size = sizeof n;
    const int rc = hidcard_hotplug_next(&n, timeoutMs);
    if (rc != 0) {
        EXPECT_EQ(rc, HIDCARD_NO_REPORT) << hidcard_last_error();
        return {-1, 0};
    }
    if (out != nullptr)
        *out = n;
    return {n.card, n.kind};
}

inline std::vector<Notice> Drain() {
    std::vector<Notice> got;
    for (Notice n = Next(0); n.card >= 0; n = Next(0))
        got.push_back(n);
    return got;
}

// The cards of a bus as the checks use them: plugged in (added the first
// time), unplugged, and their state at the card.
template <class Bus> class Cards {
  public:
    explicit Cards(Bus &bus) : bus_(bus) {}
    Bus &bus() { return bus_; }
    void Plug(int card) {
        if (added_ & (1u << card))
            bus_.Plug(card);
        else
            bus_.AddCard(card);
        added_ |= 1u << card;
    }
    void Unplug(int card) { bus_.Unplug(card); }
    hidcardsim::CardState State(int card) { return bus_.State(card); }

  private:
    Bus &bus_;
    unsigned added_ = 0;
};

// Cards 0..3 arrive and leave in a mixed order: notices at registration
// (with HIDCARD_HOTPLUG_ENUMERATE only) and live, in the order of events.
template <class Bus> void NoticesInAnyOrder(Cards<Bus> &cards) {
    for (int card : {3, 0, 2})
        cards.Plug(card);
    // The kernel makes a device's node after the call that created it.
    for (int card : {3, 0, 2})
        ASSERT_EQ(hidcard_wait_present(card, 5000), 1) << hidcard_last_error();
    ASSERT_EQ(hidcard_hotplug_open(0), 0) << hidcard_last_error();
    EXPECT_EQ(Drain(), std::vector<Notice>{});
    ASSERT_EQ(hidcard_hotplug_close(), 0);

    ASSERT_EQ(hidcard_hotplug_open(HIDCARD_HOTPLUG_ENUMERATE), 0) << hidcard_last_error();
    const int fd = hidcard_hotplug_fd();
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 1);
    const std::vector<Notice> present{
        {0, HIDCARD_ARRIVED}, {2, HIDCARD_ARRIVED}, {3, HIDCARD_ARRIVED}};
    EXPECT_EQ(Drain(), present);
    EXPECT_EQ(poll(&p, 1, 0), 0);
    EXPECT_STREQ(hidcard_last_error(), "No hotplug notice waiting");

    // Each step is waited for, so the watch sees every one.
    const std::vector<std::pair<int, bool>> steps{{1, true},  {0, false}, {3, false}, {0, true},
                                                  {2, false}, {1, false}, {3, true},  {2, true},
                                                  {0, false}, {1, true},  {3, false}, {0, true}};
    std::uint64_t last = 0;
    for (auto [card, plug] : steps) {
        SCOPED_TRACE((Notice{card, plug ? HIDCARD_ARRIVED : HIDCARD_LEFT}));
        if (plug)
            cards.Plug(card);
        else
            cards.Unplug(card);
        ASSERT_EQ(poll(&p, 1, 5000), 1) << "no notice";
        HidcardHotplug raw{};
        EXPECT_EQ(Next(0, &raw), (Notice{card, plug ? HIDCARD_ARRIVED : HIDCARD_LEFT}));
        EXPECT_GE(raw.timestampNs, last);
        EXPECT_EQ(raw.lost, 0u);
        last = raw.timestampNs;
        // An arrival is reported once the card can be opened.
        EXPECT_EQ(hidcard_card_present(card), plug ? 1 : 0);
        if (plug) {
            EXPECT_EQ(hidcard_open(card), 0) << hidcard_last_error();
            EXPECT_EQ(hidcard_close(card), 0);
        }
    }
    EXPECT_EQ(Drain(), std::vector<Notice>{});
    EXPECT_EQ(hidcard_hotplug_close(), 0);
}

// hidcard_wait_present returns once the card arrives, not before, and not
// for another card.
template <class Bus> void WaitPresent(Cards<Bus> &cards) {
    EXPECT_EQ(hidcard_wait_present(2, 0), 0);
    EXPECT_STREQ(hidcard_last_error(), "K8055 card number 2 not present");
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(hidcard_wait_present(2, 50), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 45ms);
    std::thread plugger([&] {
        std::this_thread::sleep_for(100ms);
        cards.Plug(2);
    });
    const int rc = hidcard_wait_present(2, 10000);
    plugger.join();
    EXPECT_EQ(rc, 1) << hidcard_last_error();
    // Openable at once: the wait does not race the node's access rights.
    EXPECT_EQ(hidcard_open(2), 0) << hidcard_last_error();
    EXPECT_EQ(hidcard_wait_present(1, 50), 0);
    EXPECT_EQ(hidcard_close(2), 0);
}

// Opens a card with reconnect on, once it is there.
inline void OpenWithReconnect(int card, int flags = HIDCARD_RECONNECT) {
    ASSERT_EQ(hidcard_wait_present(card, 5000), 1) << hidcard_last_error();
    ASSERT_EQ(hidcard_open(card), 0) << hidcard_last_error();
    ASSERT_EQ(hidcard_set_reconnect(card, flags), 0) << hidcard_last_error();
}

inline bool Away(int card, bool away) {
    return WaitUntil([&] { return hidcard_card_away(card) == (away ? 1 : 0); });
}

// What the program set comes back with the card, set before it went and
// while it was away; what it never set is read back from the card; the next
// event marks the gap.
template <class Bus> void Reapplies(Cards<Bus> &cards) {
    cards.Plug(0);
    OpenWithReconnect(0);
    ASSERT_EQ(hidcard_set_auto_flush(0, 0), 1);
    hidcard_set_digital_mode(0, 2, 3);
    hidcard_set_max_report_interval(0, 400);
    hidcard_set_debounce_time(0, 4, 900);
    hidcard_set_digital_out(0, 7, 1);
    ASSERT_EQ(hidcard_flush(0), 0) << hidcard_last_error();
    cards.Unplug(0);
    ASSERT_TRUE(Away(0, true));
    EXPECT_EQ(hidcard_query_output(0), -1);
    EXPECT_STREQ(hidcard_last_error(), "K8055 card number 0 away");
    hidcard_set_pwm_out(0, 0, 512);
    hidcard_set_counter(0, 3, 4321);
    ASSERT_EQ(hidcard_flush(0), 0) << hidcard_last_error();
    cards.Plug(0);
    ASSERT_TRUE(Away(0, false)) << hidcard_last_error();
    const hidcardsim::CardState s = cards.State(0);
    EXPECT_EQ((s.config.digitalMode >> 4) & 3, 3);
    EXPECT_EQ(s.config.maxReportInterval, 400);
    EXPECT_EQ(s.config.minReportInterval, 10); // as at open
    EXPECT_EQ(s.debounce[4], 900);
    EXPECT_EQ(s.debounce[0], 1);
    EXPECT_EQ(s.outputs.digitalOut, 0x80);
    EXPECT_EQ(s.outputs.pwmOut[0], 512);
    EXPECT_EQ(s.counters[3], 4321);
    EXPECT_EQ(hidcard_get_max_report_interval(0), 400);
    EXPECT_EQ(hidcard_query_output(0), 0) << hidcard_last_error();
    EXPECT_EQ(hidcard_get_pwm_out(0, 0), 512);
    HidcardEvent e{};
    bool gap = false;
    for (int i = 0; i < 200 && !gap; ++i) {
        e.size = sizeof e;
        ASSERT_EQ(hidcard_recv_event(0, &e, 5000), 0) << hidcard_last_error();
        gap = (e.flags & HIDCARD_EVENT_AFTER_GAP) != 0;
    }
    EXPECT_TRUE(gap);
    EXPECT_EQ(e.reconnects, 1u);
    EXPECT_EQ(hidcard_close(0), 0);
}

// A card of another number that arrives is not taken for the one away.
// opened(card) tells whether anybody holds the card's device open.  The
// presence scan opens every card's node for a moment to see that it may be
// opened, so card 1 may show open briefly; a card taken stays open.
template <class Bus>
void AnotherNumberIsNotTheOldCard(Cards<Bus> &cards, const std::function<bool(int)> &opened) {
    cards.Plug(0);
    OpenWithReconnect(0);
    cards.Unplug(0);
    ASSERT_TRUE(Away(0, true));
    cards.Plug(1);
    ASSERT_EQ(hidcard_wait_present(1, 5000), 1);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(hidcard_card_away(0), 1);
    EXPECT_TRUE(WaitUntil([&] { return !opened(1); }, 1000ms)) << "card 1 is held open";
    cards.Plug(0);
    ASSERT_TRUE(Away(0, false));
    EXPECT_TRUE(WaitUntil([&] { return !opened(1); }, 1000ms)) << "card 1 is held open";
    EXPECT_EQ(hidcard_close(0), 0);
}

// Close and exit while a reconnect waits for the answers of a card that
// came back but does not answer: they end at once, and leave nothing.
// opened(card) tells whether anybody holds the card's device open.
template <class Bus>
void CloseDuringReconnect(Cards<Bus> &cards, const std::function<bool(int)> &opened) {
    cards.Plug(0);
    for (bool viaExit : {false, true}) {
        SCOPED_TRACE(viaExit ? "exit" : "close");
        const Leftovers before;
        OpenWithReconnect(0);
        cards.Unplug(0);
        ASSERT_TRUE(Away(0, true));
        cards.bus().SetFault(0, hidcardsim::Fault::NoAnswer, true);
        cards.Plug(0);
        ASSERT_TRUE(WaitUntil([&] { return opened(0); }));
        std::this_thread::sleep_for(50ms); // the read-back's first query is out
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(viaExit ? hidcard_exit() : hidcard_close(0), 0) << hidcard_last_error();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
        EXPECT_TRUE(WaitUntil([&] { return !opened(0); }));
        ExpectNoLeftovers(before);
        cards.bus().SetFault(0, hidcardsim::Fault::NoAnswer, false);
        hidcard_init();
    }
}

// Unplug and plug a hundred times while one thread stages outputs and
// another receives: after every plug the card has what was set last, no
// call hangs or fails but with "away", and close leaves nothing behind.
template <class Bus> void HundredPlugs(Cards<Bus> &cards, int plugs = 100) {
    cards.Plug(0);
    const Leftovers before;
    OpenWithReconnect(0);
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
            // A program's pace (the kernel's uhid queue drops what its
            // reader has not taken when 32 reports wait, as no USB card would).
            std::this_thread::sleep_for(200us);
            const int value = v & 0xFF;
            if (hidcard_set_output(0, 0xFF, value, 3, value * 3, 1023 - value) != 0) {
                ++failures;
                ADD_FAILURE() << hidcard_last_error();
            } else {
                lastSet = value;
            }
        }
    });
    std::thread receiver([&] {
        while (!stop) {
            const int rc = hidcard_recv_raw_timeout(0, nullptr, 100);
            if (rc == 0) {
                ++receives;
            } else if (rc != HIDCARD_NO_REPORT &&
                       strcmp(hidcard_last_error(), "K8055 card number 0 away") != 0) {
                ADD_FAILURE() << hidcard_last_error();
                stop = true;
            }
        }
    });
    // The plugs run in a function of their own, so that a failed check
    // still stops and joins both threads below.
    [&] {
        ASSERT_TRUE(WaitUntil([&] { return lastSet >= 0; })) << "the stager set nothing";
        for (int plug = 0; plug < plugs && !stop; ++plug) {
            SCOPED_TRACE(plug);
            cards.Unplug(0);
            ASSERT_TRUE(Away(0, true));
            cards.Plug(0);
            ASSERT_TRUE(Away(0, false)) << hidcard_last_error();
            pause = true;
            ASSERT_TRUE(WaitUntil([&] { return paused.load(); }));
            // The last value set is on the card once everything sent arrived.
            const int want = lastSet;
            ASSERT_GE(want, 0);
            ASSERT_TRUE(WaitUntil([&] {
                const auto out = cards.State(0).outputs;
                return out.digitalOut == want && out.pwmOut[0] == want * 3 &&
                       out.pwmOut[1] == 1023 - want;
            })) << "card has "
                << int(cards.State(0).outputs.digitalOut) << ", set last " << want;
            pause = false;
        }
    }();
    stop = true;
    stager.join();
    receiver.join();
    EXPECT_EQ(failures, 0);
    EXPECT_GT(receives, plugs);
    ASSERT_EQ(hidcard_close(0), 0);
    ExpectNoLeftovers(before);
}

} // namespace hotplugcheck
