// The C++ API of hidcard.hpp over the library, against the emulator.
#include "sim_fixture.h"

#include "hidcard/hidcard.hpp"
#include "hidcard/protocol.h"

#include <thread>
#include <type_traits>

namespace hidtest {
namespace {

// Each object closes its card when destroyed, so a copy would close a card that another object
// still uses.
static_assert(!std::is_copy_constructible_v<hidcard::Card> &&
                  std::is_nothrow_move_constructible_v<hidcard::Card>,
              "a card is move-only");

class CxxApi : public SimFixture {
  protected:
    // Card 0 sends no status of its own; its open's answers are taken.
    hidcard::Card QuietCard() {
        // The fault is set before the card is opened, so no periodic status can slip in. The loop
        // then takes events without waiting until none is left; a test's first event is thus the
        // one it injects.
        AddCard(0);
        sim().SetFault(0, hidcardsim::Fault::NoStatus, true);
        hidcard::Card card(0);
        while (card.recv_event()) {
        }
        return card;
    }
};

TEST_F(CxxApi, TheCardIsOpenForTheObjectsLifetime) {
    AddCard(0);
    hidcard_exit(); // the constructor initialises the library
    {
        hidcard::Card card(0);
        // The C function serves as a probe that doesn't go through the object: 1 while the card is
        // open, -1 once it is closed.
        EXPECT_EQ(hidcard_get_auto_flush(0), 1);
        hidcard::Card moved = std::move(card);
        // The moved-from object gives up the card, so its own destruction must leave card 0 alone;
        // both objects end at the closing brace.
        EXPECT_FALSE(card);
        EXPECT_TRUE(moved);
        EXPECT_EQ(moved.number(), 0);
        EXPECT_TRUE(moved.auto_flush());
    }
    EXPECT_EQ(hidcard_get_auto_flush(0), -1) << "closed by the destructor";
    AddCard(1);
    hidcard::Card a(0), b(1);
    a = std::move(b); // card 0 closes, a now holds card 1
    EXPECT_EQ(hidcard_get_auto_flush(0), -1);
    // Card 1 must survive the assignment: it changes owner without being closed.
    EXPECT_EQ(hidcard_get_auto_flush(1), 1);
    a.close();
    EXPECT_EQ(hidcard_get_auto_flush(1), -1);
    EXPECT_TRUE(hidcard::present(1));
    EXPECT_FALSE(hidcard::present(2));
    EXPECT_EQ(hidcard::version(), hidcard_version());
}

TEST_F(CxxApi, FailuresThrowTheLibrarysText) {
    // Lambdas without captures convert to plain function pointers. Each call makes its own card
    // object, so a throw from a setter or getter also closes the card before the next case. Card 2
    // is never added, port 9 lies above 7 and counter 5 above 4.
    struct Case {
        const char *function, *text;
        void (*call)();
    } cases[] = {
        {"hidcard_open", "K8055 card number 2 not present", [] { hidcard::Card c(2); }},
        {"hidcard_set_digital_out", "Invalid digital output port number 9",
         [] { hidcard::Card(0).set_digital_out(9, true); }},
        {"hidcard_get_counter", "Invalid counter number 5", [] { hidcard::Card(0).counter(5); }},
    };
    AddCard(0);
    for (const Case &c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.function << " did not throw";
        } catch (const hidcard::Error &e) {
            EXPECT_EQ(e.function(), c.function);
            EXPECT_STREQ(e.what(), c.text);
        }
    }
}

TEST_F(CxxApi, TimedReceivesGiveNothingOrTheReport) {
    hidcard::Card card = QuietCard();
    EXPECT_EQ(card.fd(), hidcard_event_fd(0));
    EXPECT_FALSE(card.recv_event());
    EXPECT_FALSE(card.recv_raw(std::chrono::microseconds(1))); // rounded up, not "do not wait"
    // The wait must really last: 25 of the 30 ms are required, which leaves some room for timer
    // rounding.
    long long ms = MillisOf([&] { EXPECT_FALSE(card.recv(std::chrono::milliseconds(30))); });
    EXPECT_GE(ms, 25);

    StatusBlock s{};
    s.counter[2] = 77;
    auto r = hidcard::EncodeStatus(s);
    // Taken before the report is injected, so the event's time must fall between this moment and
    // the check after it is received.
    const auto sent = std::chrono::steady_clock::now();
    sim().InjectReport(0, r.data(), r.size());
    auto e = card.recv_event(std::chrono::seconds(2));
    ASSERT_TRUE(e);
    EXPECT_GE(e->time, sent);
    EXPECT_LE(e->time, std::chrono::steady_clock::now());
    EXPECT_EQ(e->type, 1);
    // Counter 2 is read from the raw report as the 16-bit value at offset 10, to compare with the
    // decoded status below.
    EXPECT_EQ(hidcard::Get16(e->report.data() + 10), 77);
    EXPECT_EQ(e->lost, 0u);
    // recv_event() has already taken the one injected report, yet recv() must still deliver its
    // status without waiting: taking the event doesn't use up the status.
    auto status = card.recv(std::chrono::milliseconds(0));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->counter[2], 77);
    EXPECT_EQ(card.counter(2), 77);
}

TEST_F(CxxApi, HotplugNoticesWaitingAndReconnect) {
    using namespace std::chrono_literals;
    AddCard(0);
    {
        // With true, a card that is already plugged in is announced as an arrival; it must come
        // once, so the next call finds nothing.
        hidcard::Hotplug notices(true);
        auto n = notices.next(2s);
        ASSERT_TRUE(n);
        EXPECT_EQ(n->card, 0);
        EXPECT_TRUE(n->arrived);
        EXPECT_FALSE(notices.next());
        // One notice object can exist at a time; a second must throw while the first lives.
        EXPECT_THROW(hidcard::Hotplug second, hidcard::Error);
        sim().Unplug(0);
        n = notices.next(2s);
        ASSERT_TRUE(n);
        EXPECT_FALSE(n->arrived);
        EXPECT_FALSE(hidcard::wait_present(0, 20ms));
        sim().Plug(0);
        EXPECT_TRUE(hidcard::wait_present(0, 2s));
    }
    EXPECT_EQ(hidcard_hotplug_fd(), -1); // the object ended the notices

    hidcard::Card card(0);
    card.set_reconnect(true);
    // All eight outputs are written, giving 0x3C. The last check expects this value on the card
    // after it has been unplugged and plugged in again.
    card.set_digital_out_all(0xFF, 0x3C);
    sim().Unplug(0);
    // The library notices the unplugging in its own time, so the test polls for up to 2000 sleeps
    // of 1 ms, at least 2 s, rather than expecting it at once.
    for (int i = 0; i < 2000 && !card.away(); ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(card.away());
    EXPECT_THROW(card.query_output(), hidcard::Error);
    sim().Plug(0);
    std::optional<hidcard::Event> e;
    // Events from before the unplugging may still be queued, so up to 100 receives are made until
    // one carries the gap mark.
    for (int i = 0; i < 100 && !(e && e->after_gap); ++i)
        e = card.recv_event(2s);
    ASSERT_TRUE(e && e->after_gap);
    EXPECT_EQ(e->reconnects, 1u);
    // The outputs are checked once the card is no longer away; an event after the gap alone
    // doesn't show that the reconnection is complete.
    for (int i = 0; i < 2000 && card.away(); ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(sim().Outputs(0).digitalOut, 0x3C);
}

} // namespace
} // namespace hidtest
