// Faults, unplugs and closes that strike while other threads are inside
// calls on the same cards.  Per card one thread stages and flushes and one
// queries and receives, without pause; the test thread meanwhile turns
// faults on and off, unplugs and plugs the cards, and closes and reopens
// them.  Every call must end within a bound, and every failure must carry
// one of the texts the library's rules give for what was done to the card.
// At the end the cards open and work again, and nothing is left behind.
#include "rel_fixture.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <random>
#include <set>
#include <vector>

namespace reltest {
namespace {

constexpr int kCards = 2;

// Every text a call may fail with here, for card %d.
const char *const kAllowed[] = {
    "K8055 card number %d not open",
    "ReadFile() failed for card %d - Input/output error",
    "Short read from card %d - expected 17 but got 16",
    "WriteFile() failed for card %d - Broken pipe",
    "WriteFile() failed for card %d - Connection reset by peer",
    "WriteFile() failed for card %d - Connection timed out",
    "Timeout waiting for answer of K8055 card number %d",
    "Timeout waiting for report of K8055 card number %d",
};

class Chaos : public BusFixture {
  protected:
    // Checks one call: it ends in time, and a failure says something allowed.
    template <typename F> void Call(int card, const char *what, F f) {
        const Stopwatch clock;
        const std::int32_t r = f();
        const long long took = clock.Millis();
        ++calls_;
        if (took > 15000) // receives give up after 10 s
            Record(Format("card %d: %s took %lld ms", card, what, took));
        if (r >= 0)
            return;
        ++failures_;
        const std::string text = hidcard_last_error();
        for (const char *allowed : kAllowed)
            if (text == Format(allowed, card))
                return;
        Record(Format("card %d: %s failed with '%s'", card, what, text.c_str()));
    }

    void Record(const std::string &problem) {
        std::lock_guard lock(mu_);
        if (problems_.size() < 20)
            problems_.push_back(problem);
    }

    void Stager(int card, unsigned seed) {
        std::mt19937 rng(seed);
        while (!stop_) {
            std::unique_lock lock(staging_[card], std::defer_lock);
            if (openExcludesStaging_)
                lock.lock();
            switch (rng() % 6) {
            case 0:
                Call(card, "set_digital_out",
                     [&] { return hidcard_set_digital_out(card, rng() % 8, rng() % 2); });
                break;
            case 1:
                Call(card, "set_counter", [&] { return hidcard_set_counter(card, rng() % 5, 7); });
                break;
            case 2:
                Call(card, "set_auto_flush",
                     [&] { return hidcard_set_auto_flush(card, rng() % 2); });
                break;
            case 3:
                Call(card, "flush", [&] { return hidcard_flush(card); });
                break;
            case 4:
                Call(card, "reset", [&] { return hidcard_reset(card); });
                break;
            default: {
                static const std::uint8_t empty[8] = {3};
                Call(card, "send_raw", [&] { return hidcard_send_raw(card, empty); });
                break;
            }
            }
            if (lock.owns_lock())
                lock.unlock();
            Pause(card);
        }
    }

    // A closed or failed card fails every call at once: no spinning on it.
    static void Pause(int card) {
        if (hidcard_poll(card) < 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }

    void Reader(int card, unsigned seed) {
        std::mt19937 rng(seed);
        while (!stop_) {
            switch (rng() % 5) {
            case 0:
                Call(card, "query_output", [&] { return hidcard_query_output(card); });
                break;
            case 1: {
                StatusBlock s;
                Call(card, "recv", [&] { return hidcard_recv(card, &s); });
                break;
            }
            case 2: {
                std::uint8_t r[16];
                Call(card, "recv_raw", [&] { return hidcard_recv_raw(card, r); });
                break;
            }
            case 3:
                Call(card, "poll", [&] { return hidcard_poll(card); });
                break;
            default:
                Call(card, "get_counter", [&] { return hidcard_get_counter(card, 0); });
                break;
            }
            Pause(card);
        }
    }

    // Open writes the staged values too, so the staging thread of a card
    // keeps out of its open, as setters, flush and reset of one card belong
    // to one thread at a time.
    int Open(int card) {
        std::unique_lock lock(staging_[card], std::defer_lock);
        if (openExcludesStaging_)
            lock.lock();
        return hidcard_open(card);
    }

    void Run();

    bool openExcludesStaging_ = true;
    std::mutex staging_[kCards];
    std::atomic<bool> stop_{false};
    std::atomic<long> calls_{0}, failures_{0};
    std::mutex mu_;
    std::vector<std::string> problems_;
};

void Chaos::Run() {
    StartBus({0, 1});
    const Resources before = Resources::Now();
    for (int card = 0; card < kCards; ++card)
        ASSERT_EQ(hidcard_open(card), 0) << hidcard_last_error();

    std::vector<std::thread> threads;
    for (int card = 0; card < kCards; ++card) {
        threads.emplace_back([this, card] { Stager(card, 11u + card); });
        threads.emplace_back([this, card] { Reader(card, 23u + card); });
    }
    const Fault faults[] = {Fault::NoAnswer,    Fault::NoStatus,     Fault::ShortReport,
                            Fault::UnknownType, Fault::RefuseWrites, Fault::Stall,
                            Fault::Flood};
    std::mt19937 rng(5);
    int opens = 0;
    for (int turn = 0; turn < 400; ++turn) {
        const int card = static_cast<int>(rng() % kCards);
        switch (rng() % 5) {
        case 0:
            sim().SetFault(card, faults[rng() % std::size(faults)], rng() % 2 == 0);
            break;
        case 1:
            if (sim().Plugged(card))
                sim().Unplug(card);
            else
                sim().Plug(card);
            break;
        case 2: // the card's faults gone, plugged, and opened again
            for (Fault f : faults)
                sim().SetFault(card, f, false);
            if (!sim().Plugged(card))
                sim().Plug(card);
            hidcard_close(card);
            opens += Open(card) == 0 ? 1 : 0;
            break;
        case 3:
            hidcard_close(card);
            break;
        default:
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
            break;
        }
    }
    hidcard_exit(); // with every thread still inside calls
    stop_ = true;
    for (auto &t : threads)
        t.join();

    for (const std::string &p : problems_)
        ADD_FAILURE() << p;
    std::printf("chaos: %ld calls, %ld failed with an allowed text, %d reopens\n", calls_.load(),
                failures_.load(), opens);
    EXPECT_GT(opens, 0);
    EXPECT_GT(calls_.load(), failures_.load()) << "no call ever succeeded";

    // Everything back to normal: the cards open and answer again.
    hidcard_init();
    for (int card = 0; card < kCards; ++card) {
        for (Fault f : faults)
            sim().SetFault(card, f, false);
        if (!sim().Plugged(card))
            sim().Plug(card);
        ASSERT_EQ(hidcard_open(card), 0) << hidcard_last_error();
        EXPECT_EQ(hidcard_query_config1(card), 0) << hidcard_last_error();
        StatusBlock s;
        EXPECT_EQ(hidcard_recv(card, &s), 0) << hidcard_last_error();
    }
    EXPECT_EQ(hidcard_exit(), 0);
    EXPECT_TRUE(before.ComeBack()) << before << " before, " << Resources::Now() << " after";
}

TEST_F(Chaos, CallsEndInTimeWithAllowedTextsWhileCardsFailAndClose) {
    Run();
}

// Staging threads run while the card is being opened: until open has read
// the settings back and copied them into the staged values, the card check
// refuses them ("not open"), so the copy never races a setter or a flush.
TEST_F(Chaos, StagingOnAnotherThreadWhileTheCardIsOpened) {
    openExcludesStaging_ = false;
    Run();
}

} // namespace
} // namespace reltest
