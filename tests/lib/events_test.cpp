// Timed receives, events and the event descriptor, against the emulator.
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

std::uint64_t MonoNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + t.tv_nsec;
}

HidcardEvent Event() {
    HidcardEvent e;
    memset(&e, 0xA5, sizeof e);
    e.size = sizeof e;
    return e;
}

class Events : public SimFixture {
  protected:
    // A status report whose counter 0 is n.
    void Inject(std::uint16_t n) {
        StatusBlock s{};
        s.counter[0] = n;
        auto r = hidcard::EncodeStatus(s);
        sim().InjectReport(0, r.data(), r.size());
    }
    void WaitCounter(int value) {
        for (int i = 0; i < 400 && hidcard_get_counter(0, 0) != value; ++i)
            std::this_thread::sleep_for(5ms);
        ASSERT_EQ(hidcard_get_counter(0, 0), value);
    }
    // Injects n statuses counting from first and waits until all are stored.
    void InjectMany(int first, int n) {
        for (int i = 0; i < n; ++i)
            Inject(static_cast<std::uint16_t>(first + i));
        WaitCounter(first + n - 1);
    }
};

// The three timed receives, called alike.
struct TimedCall {
    const char *name;
    std::int32_t (*call)(std::int32_t card, std::int32_t timeoutMs);
};

const TimedCall kTimedCalls[] = {
    {"recv_timeout",
     [](std::int32_t c, std::int32_t t) { return hidcard_recv_timeout(c, nullptr, t); }},
    {"recv_raw_timeout",
     [](std::int32_t c, std::int32_t t) { return hidcard_recv_raw_timeout(c, nullptr, t); }},
    {"recv_event",
     [](std::int32_t c, std::int32_t t) {
         HidcardEvent e = Event();
         return hidcard_recv_event(c, &e, t);
     }},
};

TEST_F(Events, TimedReceivesTellNoReportFromFailure) {
    OpenQuietCard();
    std::uint16_t n = 0;
    for (const TimedCall &c : kTimedCalls) {
        SCOPED_TRACE(c.name);
        // Nothing waits: at once, with the result of its own.
        long long ms = MillisOf([&] { EXPECT_EQ(c.call(0, 0), HIDCARD_NO_REPORT); });
        EXPECT_LT(ms, 50);
        EXPECT_STREQ(hidcard_last_error(), "No report waiting for K8055 card number 0");
        // A short bound is kept, and the card stays usable.
        ms = MillisOf([&] { EXPECT_EQ(c.call(0, 60), HIDCARD_NO_REPORT); });
        EXPECT_GE(ms, 55);
        EXPECT_LT(ms, 2000);
        EXPECT_STREQ(hidcard_last_error(), "Timeout waiting for report of K8055 card number 0");
        // A long bound ends with the report that comes meanwhile.
        std::thread later([&] {
            std::this_thread::sleep_for(50ms);
            Inject(++n);
        });
        ms = MillisOf([&] { EXPECT_EQ(c.call(0, 20000), 0) << hidcard_last_error(); });
        later.join();
        EXPECT_LT(ms, 5000);
        // A report waiting is taken at once with timeout 0.
        Inject(++n);
        WaitCounter(n);
        EXPECT_EQ(c.call(0, 0), 0) << hidcard_last_error();
        while (hidcard_recv_raw_timeout(0, nullptr, 0) == 0) {
        }
        hidcard_recv_timeout(0, nullptr, 0);
        EXPECT_EQ(c.call(0, -1), -1);
        EXPECT_STREQ(hidcard_last_error(), "Invalid timeout -1");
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
        std::this_thread::sleep_for(50ms);
        long long ms = MillisOf([] { EXPECT_EQ(hidcard_close(0), 0); });
        waiter.join();
        EXPECT_EQ(rc, -1);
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
    OpenQuietCard();
    HidcardEvent e = Event();
    Inject(1);
    ASSERT_EQ(hidcard_recv_event(0, &e, 2000), 0) << hidcard_last_error();
    const std::uint64_t first = e.sequence;
    EXPECT_GT(first, 3u); // open's answers and the quiet marker came first
    for (std::uint16_t n = 2; n <= 4; ++n) {
        const std::uint64_t sent = MonoNs();
        Inject(n);
        e = Event();
        ASSERT_EQ(hidcard_recv_event(0, &e, 2000), 0) << hidcard_last_error();
        const std::uint64_t returned = MonoNs();
        EXPECT_GE(e.timestampNs, sent);
        EXPECT_LE(e.timestampNs, returned);
        EXPECT_EQ(e.sequence, first + n - 1);
        EXPECT_EQ(e.lost, 0u);
        EXPECT_EQ(e.type, 1);
        EXPECT_EQ(hidcard::Get16(e.report + 6), n);
        EXPECT_EQ(e.size, sizeof e); // the caller's, untouched
        EXPECT_EQ(e.reserved1[0] | e.reserved1[1] | e.reserved1[2], 0);
        EXPECT_EQ(e.reserved2, 0u);
    }
    // A report of any type is an event.
    const std::uint8_t odd[16] = {0x09, 0x07};
    sim().InjectReport(0, odd, sizeof odd);
    ASSERT_EQ(hidcard_recv_event(0, &e, 2000), 0);
    EXPECT_EQ(e.type, 0x09);
    EXPECT_EQ(Hex(e.report, 2), "09 07");
    EXPECT_EQ(e.sequence, first + 4);
}

TEST_F(Events, AnOverflowShowsAsGapAndLostAlike) {
    OpenQuietCard();
    HidcardEvent e = Event();
    Inject(1);
    ASSERT_EQ(hidcard_recv_event(0, &e, 2000), 0);
    std::uint64_t previous = e.sequence;
    InjectMany(2, 40); // 8 more than the queue holds
    ASSERT_EQ(hidcard_recv_event(0, &e, 0), 0);
    EXPECT_EQ(e.lost, 8u);
    EXPECT_EQ(e.sequence - previous - 1, e.lost);
    EXPECT_EQ(hidcard::Get16(e.report + 6), 10); // 2..9 were dropped
    previous = e.sequence;
    int taken = 1;
    while (hidcard_recv_event(0, &e, 0) == 0) {
        EXPECT_EQ(e.lost, 0u);
        EXPECT_EQ(e.sequence, ++previous);
        ++taken;
    }
    EXPECT_EQ(taken, 32);
    // A raw receive in between takes a report without counting it lost.
    InjectMany(42, 3);
    ASSERT_EQ(hidcard_recv_raw(0, nullptr), 0);
    ASSERT_EQ(hidcard_recv_event(0, &e, 0), 0);
    EXPECT_EQ(e.lost, 0u);
    EXPECT_EQ(e.sequence, previous + 2);
}

TEST_F(Events, TheEventRecordMustBeLargeEnough) {
    OpenQuietCard();
    Inject(1);
    WaitCounter(1);
    EXPECT_EQ(hidcard_recv_event(0, nullptr, 0), -1);
    EXPECT_STREQ(hidcard_last_error(), "Invalid event record (NULL)");
    HidcardEvent e = Event();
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

// Whether the descriptor polls readable now, by poll or by epoll.
struct Readiness {
    const char *name;
    bool (*readable)(int fd);
};

bool PollReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

bool EpollReadable(int fd) {
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    EXPECT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev), 0);
    epoll_event out{};
    const int n = epoll_wait(ep, &out, 1, 0);
    close(ep);
    return n == 1 && (out.events & EPOLLIN);
}

class Descriptor : public Events, public ::testing::WithParamInterface<Readiness> {};

TEST_P(Descriptor, IsReadableExactlyWhileAReportWaits) {
    bool (*readable)(int) = GetParam().readable;
    OpenQuietCard();
    const int fd = hidcard_event_fd(0);
    ASSERT_GE(fd, 0) << hidcard_last_error();
    EXPECT_EQ(hidcard_event_fd(0), fd);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_FALSE(readable(fd)) << "no report";

    InjectMany(1, 1);
    EXPECT_TRUE(readable(fd)) << "one report";
    ASSERT_EQ(hidcard_recv_raw(0, nullptr), 0);
    EXPECT_FALSE(readable(fd)) << "taken";

    InjectMany(2, 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(readable(fd)) << 5 - i << " reports";
        HidcardEvent e = Event();
        ASSERT_EQ(hidcard_recv_event(0, &e, 0), 0);
    }
    EXPECT_FALSE(readable(fd)) << "all taken";
    // A status receive does not take from the queue.
    InjectMany(7, 1);
    ASSERT_EQ(hidcard_recv(0, nullptr), 0);
    EXPECT_TRUE(readable(fd)) << "the raw report is still queued";
    ASSERT_EQ(hidcard_recv_raw_timeout(0, nullptr, 0), 0);
    EXPECT_FALSE(readable(fd));

    InjectMany(8, 40);
    for (int i = 0; i < 32; ++i) {
        EXPECT_TRUE(readable(fd)) << "after the overflow, " << 32 - i << " reports";
        ASSERT_EQ(hidcard_recv_raw_timeout(0, nullptr, 0), 0);
    }
    EXPECT_FALSE(readable(fd)) << "overflowed queue emptied";
    EXPECT_EQ(hidcard_recv_raw_timeout(0, nullptr, 0), HIDCARD_NO_REPORT);

    // Unplugged: readable for good, and every call says why.
    sim().Unplug(0);
    for (int i = 0; i < 400 && !readable(fd); ++i)
        std::this_thread::sleep_for(5ms);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(readable(fd)) << "after unplug";
        HidcardEvent e = Event();
        EXPECT_EQ(hidcard_recv_event(0, &e, 0), -1);
        EXPECT_STREQ(hidcard_last_error(), "ReadFile() failed for card 0 - Input/output error");
    }
    EXPECT_EQ(hidcard_event_fd(0), -1);
    ASSERT_EQ(hidcard_close(0), 0);
    EXPECT_EQ(hidcard_event_fd(0), -1);
    EXPECT_STREQ(hidcard_last_error(), "K8055 card number 0 not open");
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 0), 1);
    EXPECT_EQ(p.revents, POLLNVAL) << "closed with the card";
}

TEST_F(Events, APollOnTheDescriptorWakesWhenAnotherThreadCloses) {
    OpenQuietCard();
    const int fd = hidcard_event_fd(0);
    ASSERT_GE(fd, 0);
    std::atomic<bool> woke{false};
    std::thread watcher([&] {
        pollfd p{fd, POLLIN, 0};
        woke = poll(&p, 1, 5000) == 1 && (p.revents & (POLLIN | POLLNVAL));
    });
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(hidcard_close(0), 0);
    watcher.join();
    EXPECT_TRUE(woke);
}

INSTANTIATE_TEST_SUITE_P(By, Descriptor,
                         ::testing::Values(Readiness{"poll", PollReadable},
                                           Readiness{"epoll", EpollReadable}),
                         [](const auto &param) { return std::string(param.param.name); });

TEST_F(Events, ManyThreadsShareOneDescriptorAndEachReportOnce) {
    OpenQuietCard();
    const int fd = hidcard_event_fd(0);
    ASSERT_GE(fd, 0);
    constexpr int kThreads = 4, kReports = 300;
    std::mutex m;
    std::set<std::uint64_t> seen;
    std::atomic<int> duplicates{0}, empty{0}, lost{0}, ended{0};
    std::vector<std::thread> consumers;
    for (int t = 0; t < kThreads; ++t)
        consumers.emplace_back([&] {
            for (;;) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 5000) != 1)
                    return; // never woke: counted as not ended
                HidcardEvent e = Event();
                const int rc = hidcard_recv_event(0, &e, 0);
                if (rc == HIDCARD_NO_REPORT) {
                    ++empty;
                    continue;
                }
                if (rc != 0) {
                    if (strcmp(hidcard_last_error(), "K8055 card number 0 not open") == 0)
                        ++ended;
                    return;
                }
                lost += static_cast<int>(e.lost);
                std::lock_guard<std::mutex> g(m);
                if (!seen.insert(e.sequence).second)
                    ++duplicates;
            }
        });
    for (int n = 1; n <= kReports; ++n) {
        Inject(static_cast<std::uint16_t>(n));
        if (n % 16 != 0)
            continue;
        // Keep the queue from overflowing: at most 16 reports in flight.
        for (int i = 0; i < 400; ++i) {
            {
                std::lock_guard<std::mutex> g(m);
                if (seen.size() + 16 >= static_cast<std::size_t>(n))
                    break;
            }
            std::this_thread::sleep_for(1ms);
        }
    }
    WaitCounter(kReports);
    for (int i = 0; i < 400; ++i) {
        {
            std::lock_guard<std::mutex> g(m);
            if (seen.size() + lost >= static_cast<std::size_t>(kReports))
                break;
        }
        std::this_thread::sleep_for(5ms);
    }
    // Another thread closes the card; every consumer ends.
    std::thread closer([] { EXPECT_EQ(hidcard_close(0), 0); });
    closer.join();
    for (auto &t : consumers)
        t.join();
    EXPECT_EQ(duplicates, 0);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kReports));
    EXPECT_EQ(ended, kThreads);
    // Each wake-up finds a report or, at most once per other waiter, none.
    EXPECT_LE(empty, (kThreads - 1) * (kReports + 1));
}

TEST_F(Events, OneEpollLoopServesTwoCards) {
    OpenQuietCard(0);
    OpenQuietCard(1);
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    for (int card = 0; card < 2; ++card) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = static_cast<std::uint32_t>(card);
        ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, hidcard_event_fd(card), &ev), 0);
    }
    const std::uint8_t a[16] = {0x09, 0xA0}, b[16] = {0x09, 0xB1};
    sim().InjectReport(0, a, 16);
    sim().InjectReport(1, b, 16);
    std::string got[2];
    int wakeups = 0;
    while ((got[0].empty() || got[1].empty()) && wakeups < 50) {
        epoll_event out[2];
        const int n = epoll_wait(ep, out, 2, 2000);
        ASSERT_GT(n, 0) << "a report was missed";
        ++wakeups;
        for (int i = 0; i < n; ++i) {
            const int card = static_cast<int>(out[i].data.u32);
            HidcardEvent e = Event();
            while (hidcard_recv_event(card, &e, 0) == 0)
                got[card] += Hex(e.report, 2);
        }
    }
    EXPECT_EQ(got[0], "09 a0");
    EXPECT_EQ(got[1], "09 b1");
    epoll_event out;
    EXPECT_EQ(epoll_wait(ep, &out, 1, 0), 0) << "nothing left to wake for";
    close(ep);
}

TEST(Version, TheLibrarySaysItsVersion) {
    char expected[32];
    snprintf(expected, sizeof expected, "%d.%d.%d", HIDCARD_VERSION_MAJOR, HIDCARD_VERSION_MINOR,
             HIDCARD_VERSION_PATCH);
    EXPECT_STREQ(hidcard_version(), expected);
    EXPECT_GE(HIDCARD_VERSION_MAJOR * 100 + HIDCARD_VERSION_MINOR, 101);
}

} // namespace
} // namespace hidtest
