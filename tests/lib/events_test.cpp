// Timed receives, events and the event descriptor, against the emulator.
#include "event_checks.h"
#include "sim_fixture.h"

#include "hidcard/protocol.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <set>
#include <sys/epoll.h>
#include <thread>
#include <unistd.h>

namespace hidtest {
namespace {

using eventcheck::Event;
using eventcheck::Readiness;

// Binds the shared checks to the simulated bus: inject and unplug both act on card 0. The lambdas
// hold this, so a Checks object must not outlive the fixture; the tests build one per call and
// drop it.
class Events : public SimFixture {
  protected:
    eventcheck::Checks checks() {
        return {[this](const std::uint8_t *r, std::size_t n) { sim().InjectReport(0, r, n); },
                [this] { sim().Unplug(0); }};
    }
    void Inject(std::uint16_t n) { checks().Inject(n); }
    // Polls for up to about 2 s (400 times 5 ms). Its ASSERT leaves only the helper, so after a
    // miss the calling test is marked failed but runs on.
    void WaitCounter(int value) { eventcheck::Checks::WaitCounter(value); }
};

// The three timed receives, called alike.
struct TimedCall {
    const char *name;
    // A plain function pointer is enough, as the lambdas below capture nothing. They drop what was
    // received, which leaves the result and the error text to compare.
    std::int32_t (*call)(std::int32_t card, std::int32_t timeoutMs);
};

const TimedCall kTimedCalls[] = {
    {"recv_timeout",
     [](std::int32_t c, std::int32_t t) { return hidcard_recv_timeout(c, nullptr, t); }},
    {"recv_raw_timeout",
     [](std::int32_t c, std::int32_t t) { return hidcard_recv_raw_timeout(c, nullptr, t); }},
    {"recv_event",
     [](std::int32_t c, std::int32_t t) {
         // The record needs its size set before the call, or the call would be refused for that
         // and not reach the timeout.
         HidcardEvent e = Event();
         return hidcard_recv_event(c, &e, t);
     }},
};

TEST_F(Events, TimedReceivesTellNoReportFromFailure) {
    OpenQuietCard();
    // Counts on across the passes (1 and 2, then 3 and 4, then 5 and 6), so WaitCounter(n) cannot
    // be satisfied by a report of an earlier pass.
    std::uint16_t n = 0;
    for (const TimedCall &c : kTimedCalls) {
        SCOPED_TRACE(c.name);
        // Nothing waits: at once, with the result of its own.
        long long ms = MillisOf([&] { EXPECT_EQ(c.call(0, 0), HIDCARD_NO_REPORT); });
        EXPECT_LT(ms, 50);
        EXPECT_STREQ(hidcard_last_error(), "No report waiting for K8055 card number 0");
        // A short bound is kept, and the card stays usable.
        ms = MillisOf([&] { EXPECT_EQ(c.call(0, 60), HIDCARD_NO_REPORT); });
        // Five ms under the bound, so a wait measured slightly short passes while a return at once
        // does not.
        EXPECT_GE(ms, 55);
        EXPECT_LT(ms, 2000);
        EXPECT_STREQ(hidcard_last_error(), "Timeout waiting for report of K8055 card number 0");
        // A long bound ends with the report that comes meanwhile.
        std::thread later([&] {
            std::this_thread::sleep_for(50ms);
            Inject(++n);
        });
        ms = MillisOf([&] { EXPECT_EQ(c.call(0, 20000), 0) << hidcard_last_error(); });
        // Must come before the next ++n: n is a plain integer that the other thread has just
        // changed.
        later.join();
        EXPECT_LT(ms, 5000);
        // A report waiting is taken at once with timeout 0.
        Inject(++n);
        // With timeout 0 the call would find nothing if it ran before the report was stored.
        WaitCounter(n);
        EXPECT_EQ(c.call(0, 0), 0) << hidcard_last_error();
        // A status receive leaves the raw queue alone: after the recv_timeout pass reports 1 and 2
        // are still queued, and the next pass would get 0 where it expects HIDCARD_NO_REPORT.
        while (hidcard_recv_raw_timeout(0, nullptr, 0) == 0) {
        }
        hidcard_recv_timeout(0, nullptr, 0);
        EXPECT_EQ(c.call(0, -1), -1);
        EXPECT_STREQ(hidcard_last_error(), "Invalid timeout -1");
        // Card 1 is a valid number without an open card, 7 is out of range; the two give different
        // messages.
        EXPECT_EQ(c.call(1, 0), -1);
        EXPECT_STREQ(hidcard_last_error(), "K8055 card number 1 not open");
        EXPECT_EQ(c.call(7, 0), -1);
        EXPECT_STREQ(hidcard_last_error(), "Invalid K8055 card number 7");
    }
}

TEST_F(Events, CloseAndUnplugEndALongTimedWaitAsFailures) {
    OpenQuietCard();
    for (const TimedCall &c : kTimedCalls) {
        SCOPED_TRACE(c.name);
        std::int32_t rc = 0;
        std::thread waiter([&] {
            rc = c.call(0, 20000);
            EXPECT_STREQ(hidcard_last_error(), "K8055 card number 0 not open");
        });
        // Gives the waiter time to fall asleep. If the close came first, the call would fail with
        // the same text and no wait would have been ended.
        std::this_thread::sleep_for(50ms);
        long long ms = MillisOf([] { EXPECT_EQ(hidcard_close(0), 0); });
        waiter.join();
        EXPECT_EQ(rc, -1);
        // Times the close itself: it must not sit out the waiter's 20 s.
        EXPECT_LT(ms, 2000);
        ASSERT_EQ(hidcard_open(0), 0) << hidcard_last_error();
        while (hidcard_recv_raw_timeout(0, nullptr, 0) == 0) {
        } // open's answers; the card sends no status of its own
    }
    std::int32_t rc = 0;
    HidcardEvent e = Event();
    std::thread unplugged([&] {
        rc = hidcard_recv_event(0, &e, 20000);
        EXPECT_STREQ(hidcard_last_error(), "ReadFile() failed for card 0 - Input/output error");
    });
    std::this_thread::sleep_for(50ms);
    sim().Unplug(0);
    unplugged.join();
    EXPECT_EQ(rc, -1);
}

TEST_F(Events, AnEventCarriesItsReportTimeAndSequence) {
    // A status sent by the card itself would use up sequence numbers between the injected reports
    // and break the count.
    OpenQuietCard();
    checks().TimeAndSequence();
}

// Reports 2 to 41 go into a queue of 32, so the first record taken afterwards holds report 10,
// with lost at 8 and a sequence 9 above the previous one.
TEST_F(Events, AnOverflowShowsAsGapAndLostAlike) {
    OpenQuietCard();
    checks().Overflow();
}

TEST_F(Events, TheEventRecordMustBeLargeEnough) {
    OpenQuietCard();
    // This one report serves the first three receives: the two refused calls must not take it, as
    // the larger record below still expects counter 1.
    Inject(1);
    WaitCounter(1);
    EXPECT_EQ(hidcard_recv_event(0, nullptr, 0), -1);
    EXPECT_STREQ(hidcard_last_error(), "Invalid event record (NULL)");
    HidcardEvent e = Event();
    // One byte short of the smallest size accepted: flags starts at offset 48, so this gives 47.
    e.size = offsetof(HidcardEvent, flags) - 1;
    EXPECT_EQ(hidcard_recv_event(0, &e, 0), -1);
    EXPECT_STREQ(hidcard_last_error(), "Invalid event record size 47 (at least 48)");
    // A record of a later, larger version is filled as far as this one knows.
    struct Later {
        HidcardEvent e;
        std::uint8_t more[16];
    } later;
    memset(&later, 0x5A, sizeof later);
    later.e.size = sizeof later;
    ASSERT_EQ(hidcard_recv_event(0, &later.e, 0), 0) << hidcard_last_error();
    // The size stays the caller's, although the call fills less than it announces; the bytes in
    // more keep their pattern.
    EXPECT_EQ(later.e.size, sizeof later);
    EXPECT_EQ(hidcard::Get16(later.e.report + 6), 1);
    EXPECT_EQ(later.more[0], 0x5A);
    EXPECT_EQ(later.more[15], 0x5A);
    // A record of library 1.1.0 (without the reconnect fields) is filled up
    // to its end and no further.
    memset(&e, 0x5A, sizeof e);
    e.size = offsetof(HidcardEvent, flags);
    Inject(2);
    WaitCounter(2);
    ASSERT_EQ(hidcard_recv_event(0, &e, 0), 0) << hidcard_last_error();
    EXPECT_EQ(e.flags, 0x5A5A5A5Au);
    EXPECT_EQ(hidcard::Get16(e.report + 6), 2);
}

class Descriptor : public Events, public ::testing::WithParamInterface<Readiness> {};

TEST_P(Descriptor, IsReadableExactlyWhileAReportWaits) {
    OpenQuietCard();
    // The check unplugs and closes card 0 itself, so nothing that needs the card can follow.
    checks().Readable(GetParam().readable);
}

TEST_F(Events, APollOnTheDescriptorWakesWhenAnotherThreadCloses) {
    OpenQuietCard();
    const int fd = hidcard_event_fd(0);
    ASSERT_GE(fd, 0);
    std::atomic<bool> woke{false};
    std::thread watcher([&] {
        pollfd p{fd, POLLIN, 0};
        // On Linux, closing a descriptor does not by itself wake a poll already waiting on it, so
        // POLLIN has to be raised before the close. POLLNVAL covers a poll that starts only
        // afterwards. A timeout leaves woke false.
        woke = poll(&p, 1, 5000) == 1 && (p.revents & (POLLIN | POLLNVAL));
    });
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(hidcard_close(0), 0);
    watcher.join();
    EXPECT_TRUE(woke);
}

INSTANTIATE_TEST_SUITE_P(By, Descriptor, ::testing::ValuesIn(eventcheck::kReadiness),
                         [](const auto &param) { return std::string(param.param.name); });

TEST_F(Events, ManyThreadsShareOneDescriptorAndEachReportOnce) {
    OpenQuietCard();
    checks().ManyThreads();
}

TEST_F(Events, OneEpollLoopServesTwoCards) {
    OpenQuietCard(0);
    OpenQuietCard(1);
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    for (int card = 0; card < 2; ++card) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        // Comes back with each wake-up and tells which card to read, so no map from descriptor to
        // card is needed.
        ev.data.u32 = static_cast<std::uint32_t>(card);
        ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, hidcard_event_fd(card), &ev), 0);
    }
    const std::uint8_t a[16] = {0x09, 0xA0}, b[16] = {0x09, 0xB1};
    sim().InjectReport(0, a, 16);
    sim().InjectReport(1, b, 16);
    std::string got[2];
    int wakeups = 0;
    // The two reports may arrive in one wake-up or in two. The cap of 50 ends the loop if the
    // descriptor keeps waking without a report to take.
    while ((got[0].empty() || got[1].empty()) && wakeups < 50) {
        epoll_event out[2];
        const int n = epoll_wait(ep, out, 2, 2000);
        ASSERT_GT(n, 0) << "a report was missed";
        ++wakeups;
        for (int i = 0; i < n; ++i) {
            const int card = static_cast<int>(out[i].data.u32);
            HidcardEvent e = Event();
            // Empties the queue before waiting again. Text is appended, so a report delivered
            // twice would make the string longer and fail the comparison below.
            while (hidcard_recv_event(card, &e, 0) == 0)
                got[card] += Hex(e.report, 2);
        }
    }
    EXPECT_EQ(got[0], "09 a0");
    EXPECT_EQ(got[1], "09 b1");
    epoll_event out;
    // The descriptors are watched level-triggered, so a report left in either queue would show up
    // here even with timeout 0.
    EXPECT_EQ(epoll_wait(ep, &out, 1, 0), 0) << "nothing left to wake for";
    close(ep);
}

TEST(Version, TheLibrarySaysItsVersion) {
    char expected[32];
    snprintf(expected, sizeof expected, "%d.%d.%d", HIDCARD_VERSION_MAJOR, HIDCARD_VERSION_MINOR,
             HIDCARD_VERSION_PATCH);
    EXPECT_STREQ(hidcard_version(), expected);
    // Major and minor as one number: 1.1 gives 101 and just passes, 1.0 gives 100 and fails. The
    // patch number plays no part.
    EXPECT_GE(HIDCARD_VERSION_MAJOR * 100 + HIDCARD_VERSION_MINOR, 101);
}

} // namespace
} // namespace hidtest
