// The checks of events and of the event descriptor, for any bus: the sim
// bus in the test process (events_test.cpp) and hidraw over uhid inside the
// VM (vm/tests/events_test.cpp).  Each check runs on card 0, open and quiet
// (no status of its own, nothing queued); the bus gives it a way to send a
// report from the card and to unplug it.
#pragma once

#include "hidcard/hidcard.h"
#include "hidcard/protocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <poll.h>
#include <set>
#include <string>
#include <sys/epoll.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace eventcheck {

using namespace std::chrono_literals;

inline std::uint64_t MonoNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + t.tv_nsec;
}

// An event record, its fields but the size filled with garbage.
inline HidcardEvent Event() {
    HidcardEvent e;
    memset(&e, 0xA5, sizeof e);
    e.size = sizeof e;
    return e;
}

inline std::string Hex2(const std::uint8_t *b) {
    char s[8];
    snprintf(s, sizeof s, "%02x %02x", b[0], b[1]);
    return s;
}

// Whether the descriptor polls readable now, by poll or by epoll.
struct Readiness {
    const char *name;
    bool (*readable)(int fd);
};

inline void PrintTo(const Readiness &r, std::ostream *os) {
    *os << r.name;
}

inline bool PollReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

inline bool EpollReadable(int fd) {
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    EXPECT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev), 0);
    epoll_event out{};
    const int n = epoll_wait(ep, &out, 1, 0);
    close(ep);
    return n == 1 && (out.events & EPOLLIN);
}

inline const Readiness kReadiness[] = {{"poll", PollReadable}, {"epoll", EpollReadable}};

struct Checks {
    std::function<void(const std::uint8_t *, std::size_t)> inject;
    std::function<void()> unplug;

    // A status report whose counter 0 is n.
    void Inject(std::uint16_t n) const {
        StatusBlock s{};
        s.counter[0] = n;
        auto r = hidcard::EncodeStatus(s);
        inject(r.data(), r.size());
    }
    static void WaitCounter(int value) {
        for (int i = 0; i < 400 && hidcard_get_counter(0, 0) != value; ++i)
            std::this_thread::sleep_for(5ms);
        ASSERT_EQ(hidcard_get_counter(0, 0), value);
    }
    // Injects n statuses counting from first and waits until all are stored.
    void InjectMany(int first, int n) const {
        for (int i = 0; i < n; ++i)
            Inject(static_cast<std::uint16_t>(first + i));
        WaitCounter(first + n - 1);
    }

    // Each event has the report's bytes and type, the time it was read
    // (between the send and the call's return) and the next sequence number.
    void TimeAndSequence() const {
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
        inject(odd, sizeof odd);
        ASSERT_EQ(hidcard_recv_event(0, &e, 2000), 0);
        EXPECT_EQ(e.type, 0x09);
        EXPECT_EQ(Hex2(e.report), "09 07");
        EXPECT_EQ(e.sequence, first + 4);
    }

    // A deliberate overflow: the gap of sequence numbers and the lost count
    // agree, and the queue kept the latest reports.
    void Overflow() const {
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

    // The descriptor is readable exactly while a report waits: none, one,
    // many, after an overflow; for good after unplug; gone after close.
    void Readable(bool (*readable)(int)) const {
        const int fd = hidcard_event_fd(0);
        ASSERT_GE(fd, 0) << hidcard_last_error();
        EXPECT_EQ(hidcard_event_fd(0), fd);
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        EXPECT_FALSE(readable(fd)) << "no report";

        InjectMany(1, 1);
        EXPECT_TRUE(readable(fd)) << "one report";
        ASSERT_EQ(hidcard_recv_raw(0, nullptr), 0);
        EXPECT_FALSE(readable(fd)) << "taken";

        // A receive that waits takes its report as it comes, and leaves the
        // descriptor quiet and in step for the next report queued.
        std::thread waiter([] {
            EXPECT_EQ(hidcard_recv_raw_timeout(0, nullptr, 5000), 0) << hidcard_last_error();
        });
        std::this_thread::sleep_for(20ms);
        Inject(90);
        waiter.join();
        EXPECT_FALSE(readable(fd)) << "taken by a waiting receive";
        InjectMany(91, 1);
        EXPECT_TRUE(readable(fd)) << "the next report, after a waiting receive";
        ASSERT_EQ(hidcard_recv_raw_timeout(0, nullptr, 0), 0);
        EXPECT_FALSE(readable(fd));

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
        unplug();
        for (int i = 0; i < 400 && !readable(fd); ++i)
            std::this_thread::sleep_for(5ms);
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(readable(fd)) << "after unplug";
            HidcardEvent e = Event();
            EXPECT_EQ(hidcard_recv_event(0, &e, 0), -1);
            EXPECT_STREQ(hidcard_last_error(), "ReadFile() failed for card 0 - Input/output error");
        }
        EXPECT_EQ(hidcard_event_fd(0), fd) << "valid until close";
        ASSERT_EQ(hidcard_close(0), 0);
        EXPECT_EQ(hidcard_event_fd(0), -1);
        EXPECT_STREQ(hidcard_last_error(), "K8055 card number 0 not open");
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 0), 1);
        EXPECT_EQ(p.revents, POLLNVAL) << "closed with the card";
    }

    // Several threads poll one descriptor and take events: each report is
    // taken once, wake-ups that find none are bounded, and a close from
    // another thread ends every one of them.
    void ManyThreads() const {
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
};

} // namespace eventcheck
