// The event-driven side of the ingest, wake-up and allocation figures: the
// library's event descriptor in an epoll loop, reports taken with
// hidcard_recv_event(..., 0), against the same devices and limits as the
// blocking receives.
#include "bench/figures.h"

#include "hidcard/hidcard.h"

#include <sys/epoll.h>
#include <unistd.h>

namespace bench {

namespace {

// Card 0 open on a device, its event descriptor in an epoll set of its own.
class EventLoop {
  public:
    explicit EventLoop(const std::string &dir) {
        UseSimDir(dir);
        if (hidcard_init() != 0 || hidcard_open(0) != 0) {
            error_ = hidcard_last_error();
            return;
        }
        ep_ = epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        if (ep_ < 0 || epoll_ctl(ep_, EPOLL_CTL_ADD, hidcard_event_fd(0), &ev) != 0)
            error_ = "epoll";
        event_.size = sizeof event_;
        while (hidcard_recv_event(0, &event_, 0) == 0) {
        } // open's answers
    }
    ~EventLoop() {
        if (ep_ >= 0)
            close(ep_);
        hidcard_exit();
    }
    EventLoop(const EventLoop &) = delete;
    EventLoop &operator=(const EventLoop &) = delete;
    const std::string &Error() const { return error_; }

    // Takes one report: at once when one is queued, else after epoll wakes.
    bool Take() {
        for (int round = 0; round < 1000; ++round) {
            const std::int32_t rc = hidcard_recv_event(0, &event_, 0);
            if (rc != HIDCARD_NO_REPORT)
                return rc == 0;
            epoll_event out;
            if (epoll_wait(ep_, &out, 1, 2000) != 1)
                return false;
        }
        return false; // woken a thousand times for nothing: a spinning descriptor
    }

  private:
    std::string error_;
    int ep_ = -1;
    HidcardEvent event_{};
};

template <typename Body> void WithLoop(benchmark::State &state, Body body) {
    TempDir dir;
    BenchDevice device(dir.Path(), 1);
    device.SetPeriod(std::chrono::microseconds(0));
    EventLoop loop(dir.Path());
    if (!loop.Error().empty())
        return state.SkipWithError(("event loop: " + loop.Error()).c_str());
    body(device, loop);
}

void Ingest(benchmark::State &state) {
    WithLoop(state, [&](BenchDevice &device, EventLoop &loop) {
        device.StartFlood(0, kFloodWriters);
        MeasureIngest(state, device, [&] { return loop.Take(); });
    });
}

void Wakeup(benchmark::State &state) {
    WithLoop(state, [&](BenchDevice &device, EventLoop &loop) {
        MeasureWakeups(state, device, [&] { return loop.Take(); });
    });
}

void Allocations(benchmark::State &state) {
    WithLoop(state, [&](BenchDevice &device, EventLoop &loop) {
        MeasureAllocations(
            state, device, [] { return hidcard_query_output(0) == 0; },
            [&] { return loop.Take(); });
    });
}

} // namespace

void AddEvents() {
    Add("ingest/events", Ingest);
    Add("wakeup/events", Wakeup);
    Add("alloc/events", Allocations);
}

} // namespace bench
