// A caller that waits on a card reads its device itself while the reader
// thread is aside (the lead): what may go wrong only then.  Every test
// starts from a quiet card whose reader has just stepped aside (the quiet
// card's own receives asked it to), so the next wait leads.
#include "sim_fixture.h"

#include "hidcard/protocol.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace hidtest {
namespace {

using Fault = hidcardsim::Fault;

// Far under the untimed receives' 10 s, generous for a loaded machine.
constexpr long long kPromptlyMs = 2000;

class Lead : public SimFixture {
  protected:
    void InjectStatus(std::uint16_t n) {
        StatusBlock s{};
        s.counter[0] = n;
        auto r = hidcard::EncodeStatus(s);
        sim().InjectReport(0, r.data(), r.size());
    }
};

// One waiting call of each kind, and what it returns.
struct Waiter {
    const char *what;
    std::function<int32_t()> wait;
};

const Waiter kWaiters[] = {
    {"status", [] { return hidcard_recv(0, nullptr); }},
    {"raw", [] { return hidcard_recv_raw(0, nullptr); }},
    {"event",
     [] {
         HidcardEvent e{};
         e.size = sizeof e;
         return hidcard_recv_event(0, &e, 10000);
     }},
    {"query", [] { return hidcard_query_output(0); }},
};

// Close ends whichever waiter reads the device and every one that follows
// it, at once, with "not open"; the card opens again afterwards.
TEST_F(Lead, CloseEndsTheLeaderAndEveryFollower) {
    OpenQuietCard();
    sim().SetFault(0, Fault::NoAnswer, true);
    std::vector<std::thread> threads;
    std::vector<std::string> texts(std::size(kWaiters));
    std::atomic<int> ended{0};
    for (std::size_t i = 0; i < std::size(kWaiters); ++i)
        threads.emplace_back([&, i] {
            if (kWaiters[i].wait() == -1)
                texts[i] = hidcard_last_error();
            ++ended;
        });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ended, 0) << "nothing came, so every call still waits";
    const long long ms = MillisOf([&] {
        EXPECT_EQ(hidcard_close(0), 0) << hidcard_last_error();
        for (auto &t : threads)
            t.join();
    });
    EXPECT_LT(ms, kPromptlyMs) << "close waited for a read";
    for (std::size_t i = 0; i < std::size(kWaiters); ++i)
        EXPECT_EQ(texts[i], "K8055 card number 0 not open") << kWaiters[i].what;
    sim().SetFault(0, Fault::NoAnswer, false);
    ASSERT_EQ(hidcard_open(0), 0) << hidcard_last_error();
}

// A leader's failed read fails the card for every call, with the read's
// text, as the reader's would; the waiters that followed it end too.
TEST_F(Lead, ALeadersFailedReadFailsTheCardForEveryone) {
    OpenQuietCard();
    std::atomic<int> results[2] = {1, 1};
    std::thread leader([&] { results[0] = hidcard_recv(0, nullptr); });
    std::thread follower([&] { results[1] = hidcard_recv_raw(0, nullptr); });
    std::this_thread::sleep_for(50ms);
    sim().Unplug(0);
    leader.join();
    follower.join();
    EXPECT_EQ(results[0], -1);
    EXPECT_EQ(results[1], -1);
    for (const Waiter &w : kWaiters) {
        EXPECT_EQ(w.wait(), -1) << w.what;
        EXPECT_STREQ(hidcard_last_error(), "ReadFile() failed for card 0 - Input/output error")
            << w.what;
    }
    EXPECT_EQ(hidcard_get_counter(0, 0), -1);
    EXPECT_EQ(hidcard_close(0), 0);
}

// A timed receive that leads ends at its own deadline, not at the next
// report, gives the lead back, and the next receive gets the next report.
TEST_F(Lead, ATimedReceiveEndsAtItsDeadlineWhileItLeads) {
    const struct {
        const char *what;
        int32_t (*receive)(int32_t timeoutMs);
    } cases[] = {
        {"status", [](int32_t t) { return hidcard_recv_timeout(0, nullptr, t); }},
        {"raw", [](int32_t t) { return hidcard_recv_raw_timeout(0, nullptr, t); }},
        {"event",
         [](int32_t t) {
             HidcardEvent e{};
             e.size = sizeof e;
             return hidcard_recv_event(0, &e, t);
         }},
    };
    OpenQuietCard();
    std::uint16_t n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int32_t rc = 0;
        const long long ms = MillisOf([&] { rc = c.receive(100); });
        EXPECT_EQ(rc, HIDCARD_NO_REPORT);
        EXPECT_STREQ(hidcard_last_error(), "Timeout waiting for report of K8055 card number 0");
        EXPECT_GE(ms, 99);
        EXPECT_LT(ms, kPromptlyMs);
        InjectStatus(++n);
        EXPECT_EQ(c.receive(2000), 0) << hidcard_last_error();
        // The status receive leaves its report in the queue of the others.
        while (hidcard_recv_raw_timeout(0, nullptr, 0) == 0) {
        }
    }
    EXPECT_EQ(hidcard_get_counter(0, 0), n);
}

// Reports that reach the device while the reader is aside and the caller
// that led has gone: the getters and poll answer with them at once (they
// read what is queued), and the reader, back after its lease, keeps the
// record current for a program that only reads it.
TEST_F(Lead, GettersStayCurrentAfterTheLeaderHasGone) {
    OpenQuietCard();
    InjectStatus(1);
    ASSERT_EQ(hidcard_recv(0, nullptr), 0);
    const auto left = std::chrono::steady_clock::now();
    InjectStatus(2);
    const int32_t polled = hidcard_poll(0);
    const int32_t counter = hidcard_get_counter(0, 0);
    // Only meaningful while the reader is surely still aside (its lease is
    // 40 ms): a test thread held up longer has the reader reading again.
    if (std::chrono::steady_clock::now() - left < 20ms) {
        EXPECT_EQ(polled, 1) << "the queued status was not read";
        EXPECT_EQ(counter, 2);
    }
    // Nobody calls for a while: the reader reads again, and stores what
    // comes without any call reading the device.
    std::this_thread::sleep_for(100ms);
    InjectStatus(3);
    std::uint8_t r[16];
    int got = 0;
    for (int i = 0; i < 400 && got != 3; ++i) {
        std::this_thread::sleep_for(5ms);
        StatusBlock s{};
        if (hidcard_poll(0) == 1 && hidcard_recv_timeout(0, &s, 0) == 0)
            got = s.counter[0];
    }
    EXPECT_EQ(got, 3);
    // Every report went to the queue once, in order.
    std::vector<int> queued;
    while (hidcard_recv_raw_timeout(0, r, 0) == 0)
        queued.push_back(hidcard::Get16(r + 6));
    EXPECT_EQ(queued, (std::vector<int>{1, 2, 3}));
}

// A receive loop on one thread while another thread queries: the lead
// passes between them (and to the reader and back) without a report lost
// or a call running into its timeout.
TEST_F(Lead, TheLeadPassesBetweenAReceiveLoopAndQueries) {
    OpenQuietCard();
    constexpr int kReports = 200;
    std::atomic<bool> done{false};
    std::atomic<int> queryFailures{0}, queries{0};
    std::thread asker([&] {
        while (!done) {
            if (hidcard_query_config1(0) != 0)
                ++queryFailures;
            ++queries;
            if (queries % 8 == 0)
                std::this_thread::sleep_for(45ms); // past the reader's lease
        }
    });
    std::thread sender([&] {
        for (int n = 1; n <= kReports; ++n) {
            InjectStatus(static_cast<std::uint16_t>(n));
            std::this_thread::sleep_for(std::chrono::microseconds(n % 50 == 0 ? 60000 : 500));
        }
    });
    std::vector<int> seen;
    std::uint8_t r[16];
    while (seen.empty() || seen.back() != kReports) {
        ASSERT_EQ(hidcard_recv_raw(0, r), 0) << hidcard_last_error();
        if (r[0] == hidcard::REPORT_STATUS)
            seen.push_back(hidcard::Get16(r + 6));
    }
    sender.join();
    done = true;
    asker.join();
    EXPECT_EQ(queryFailures, 0) << hidcard_last_error();
    EXPECT_GT(queries, 0);
    std::vector<int> want;
    for (int n = 1; n <= kReports; ++n)
        want.push_back(n);
    EXPECT_EQ(seen, want) << "a report was lost or came twice";
}

// A consumer that takes reports more slowly than the card sends them, but
// often enough to keep the reader aside: what reaches it stays as recent as
// the ring allows (the newest reports, the dropped ones counted), instead
// of a backlog in the device that grows without end.
TEST_F(Lead, ASlowConsumerGetsTheNewestReportsWithTheDroppedOnesCounted) {
    OpenCard();
    sim().SetStatusEvery(0, 1ms);
    HidcardEvent e{};
    e.size = sizeof e;
    std::uint64_t lastSequence = 0;
    auto take = [&] {
        std::this_thread::sleep_for(5ms);
        EXPECT_EQ(hidcard_recv_event(0, &e, 2000), 0) << hidcard_last_error();
        if (lastSequence != 0) {
            EXPECT_EQ(e.sequence - lastSequence - 1, e.lost) << "a gap that lost does not show";
        }
        lastSequence = e.sequence;
    };
    for (int i = 0; i < 60; ++i) // 300 ms: a backlog would be 240 reports by now
        take();
    sim().SetAnalog(0, 0, 700);
    int takes = 0;
    for (; takes < 100; ++takes) {
        take();
        if (e.type == hidcard::REPORT_STATUS && hidcard::Get16(e.report + 2) == 700)
            break;
    }
    // The ring's 32 older reports, and those of one reader's look, at most.
    EXPECT_LT(takes, 100) << "the consumer got ever older reports";
}

} // namespace
} // namespace hidtest
