// A prototype of one hop per report, with no library code: what the idle
// figure would be if a thread that waits for a card's report read the card
// itself (leader/follower) instead of being handed each report by a reader
// thread.  Per card: a record under a lock (the cached status and a count),
// and a standby reader thread that reads only while no caller has led for
// kLeaseNs; a caller that finds the reader reading asks for the lead and
// takes the reader's next report the old way (two hops, once per hand-over).
// It measures the steady state and the standby reader's lease wake-ups; it
// is not the library and keeps none of its rules (close, failure, events).
#include "bench/figures.h"

#include "hidcard/protocol.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace bench {

namespace {

// How long the reader stays aside after the leader last left: a caller in a
// receive loop is back long before; a caller that went away leaves the
// reader to read again within this (well inside the kernel's queue of
// reports).
constexpr long long kLeaseNs = 40'000'000;

long long MonoNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

class ProtoCard {
  public:
    explicit ProtoCard(const std::string &path) : card_(path) {
        reader_ = std::thread([this] { ReaderMain(); });
    }
    ~ProtoCard() {
        {
            std::lock_guard hold(lock_);
            stop_ = true;
        }
        standby_.notify_one();
        shutdown(card_.readFd, SHUT_RDWR); // ends a read in progress
        reader_.join();
    }
    ProtoCard(const ProtoCard &) = delete;
    ProtoCard &operator=(const ProtoCard &) = delete;

    // A receive: the next status report after the call.
    bool Receive() {
        std::unique_lock hold(lock_);
        if (!readerReading_ && !leading_) {
            leading_ = true; // lead: read the card ourselves
            hold.unlock();
            const bool ok = ReadAndStore(hold);
            leading_ = false;
            leftNs_ = MonoNs();
            if (waiters_ > 0)
                arrival_.notify_all();
            return ok;
        }
        // Follow: the reader (or another leader) hands the next report over.
        wantLead_ = readerReading_;
        const std::uint64_t seen = count_;
        ++waiters_;
        const bool ok = arrival_.wait_for(hold, std::chrono::seconds(5),
                                          [&] { return count_ != seen || stop_; });
        --waiters_;
        return ok && !stop_;
    }

  private:
    // Reads one report with the lock released, stores it with the lock held
    // (held on return).
    bool ReadAndStore(std::unique_lock<std::mutex> &hold) {
        std::uint8_t buf[hidcard::kReadSize];
        const ssize_t n = read(card_.readFd, buf, sizeof buf);
        hold.lock();
        if (n != static_cast<ssize_t>(hidcard::kInputReportSize))
            return false;
        if (buf[0] == hidcard::REPORT_STATUS)
            status_ = hidcard::DecodeStatus(buf);
        ++count_;
        return true;
    }

    void ReaderMain() {
        std::unique_lock hold(lock_);
        while (!stop_) {
            const long long until = leftNs_ + kLeaseNs;
            if (leading_ || MonoNs() < until) {
                // Aside: a caller leads, or left a moment ago.
                standby_.wait_for(hold,
                                  std::chrono::nanoseconds(leading_ ? kLeaseNs : until - MonoNs()));
                continue;
            }
            readerReading_ = true;
            hold.unlock();
            const bool ok = ReadAndStore(hold);
            if (!ok)
                break;
            if (waiters_ > 0)
                arrival_.notify_all();
            if (wantLead_) { // a caller asked for the lead: step aside
                wantLead_ = false;
                readerReading_ = false;
                leftNs_ = MonoNs();
            }
        }
        readerReading_ = false;
    }

    BareCard card_;
    std::mutex lock_;
    std::condition_variable arrival_; // followers wait here
    std::condition_variable standby_; // the reader waits here while aside
    bool stop_ = false;
    bool leading_ = false;
    bool readerReading_ = false;
    bool wantLead_ = false;
    long long leftNs_ = 0;
    int waiters_ = 0;
    std::uint64_t count_ = 0;
    StatusBlock status_{};
    std::thread reader_;
};

void Idle(benchmark::State &state) {
    MeasureIdleCards<ProtoCard>(state, [](ProtoCard &card) { return card.Receive(); });
}

// One card under a flood, and paced reports, as the library's rows.
void Ingest(benchmark::State &state) {
    TempDir dir;
    BenchDevice device(dir.Path(), 1);
    ProtoCard card(device.Path(0));
    device.StartFlood(0, kFloodWriters);
    MeasureIngest(state, device, [&] { return card.Receive(); });
    device.StopFlood();
}

void Wakeup(benchmark::State &state) {
    TempDir dir;
    BenchDevice device(dir.Path(), 1);
    ProtoCard card(device.Path(0));
    MeasureWakeups(state, device, [&] { return card.Receive(); });
}

} // namespace

void AddLeaderPrototype() {
    Add("ingest/prototype", Ingest);
    Add("wakeup/prototype", Wakeup);
    Add("idle/prototype", Idle);
}

} // namespace bench
