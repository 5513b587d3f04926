// hidcard's side of each figure: the library in this process, hidcardcmd as
// a child, against the same devices and inputs as the limits.
#include "bench/figures.h"

#include "bench/spawn.h"
#include "hidcard/hidcard.h"

#include <chrono>

namespace bench {

namespace {

using namespace std::chrono_literals;

// The library initialised on the device serving dir, with card 0 open.
class OpenCard {
  public:
    explicit OpenCard(const std::string &dir) {
        UseSimDir(dir);
        if (hidcard_init() != 0 || hidcard_open(0) != 0)
            error_ = hidcard_last_error();
    }
    ~OpenCard() { hidcard_exit(); }
    OpenCard(const OpenCard &) = delete;
    OpenCard &operator=(const OpenCard &) = delete;
    // Why the card did not open, or "".
    const std::string &Error() const { return error_; }

  private:
    std::string error_;
};

// A device for card 0 and the library open on it; the body runs only when
// the card opened.
template <typename Body> void WithCard(benchmark::State &state, int periodUs, Body body) {
    TempDir dir;
    BenchDevice device(dir.Path(), 1);
    device.SetPeriod(std::chrono::microseconds(periodUs));
    OpenCard card(dir.Path());
    if (!card.Error().empty())
        return state.SkipWithError(("hidcard_open: " + card.Error()).c_str());
    body(device);
}

bool RecvRaw() {
    std::uint8_t report[16];
    return hidcard_recv_raw(0, report) == 0;
}

void Ingest(benchmark::State &state) {
    WithCard(state, 0, [&](BenchDevice &device) {
        device.StartFlood(0, kFloodWriters);
        MeasureIngest(state, device, RecvRaw);
    });
}

void Wakeup(benchmark::State &state) {
    WithCard(state, 0, [&](BenchDevice &device) {
        StatusBlock status;
        MeasureWakeups(state, device, [&] { return hidcard_recv(0, &status) == 0; });
    });
}

void Query(benchmark::State &state) {
    WithCard(state, 0, [&](BenchDevice &) {
        MeasureRoundTrips(state, [] { return hidcard_query_output(0) == 0; });
    });
}

void Allocations(benchmark::State &state) {
    WithCard(state, 0, [&](BenchDevice &device) {
        long taken = 0;
        StatusBlock status;
        MeasureAllocations(
            state, device, [] { return hidcard_query_output(0) == 0; },
            [&] {
                // Mostly raw reports, and now and then the latest status.
                if (++taken % 64 == 0)
                    return hidcard_recv(0, &status) == 0;
                return RecvRaw();
            });
    });
}

void Idle(benchmark::State &state) {
    MeasureIdle(state, {[](const std::string &dir, int card) {
                            if (card == 0) {
                                UseSimDir(dir);
                                if (hidcard_init() != 0)
                                    return false;
                            }
                            return hidcard_open(card) == 0;
                        },
                        [](int card) {
                            StatusBlock status;
                            return hidcard_recv(card, &status) == 0;
                        },
                        [] { hidcard_exit(); }});
}

// ---- hidcardcmd ----

std::string Program() {
    return SiblingProgram("hidcardcmd");
}

template <typename Body> void WithDevice(benchmark::State &, Body body) {
    TempDir dir;
    BenchDevice device(dir.Path(), 1);
    device.SetPeriod(std::chrono::microseconds(kCardPeriodUs));
    UseSimDir(dir.Path());
    body(device);
}

void LinesGet(benchmark::State &state) {
    WithDevice(state, [&](BenchDevice &) {
        MeasureLines(state, {Program()}, "get_counter 2\n", GetScale().lines);
    });
}

void LinesSet(benchmark::State &state) {
    WithDevice(state, [&](BenchDevice &device) {
        const long n = GetScale().lines;
        MeasureLines(state, {Program()}, "set_digital_out 3 1\n", n, -1, [&] {
            return device.WaitReceived(0, static_cast<std::uint64_t>(n), 5s)
                       ? std::string()
                       : std::string("the card did not get a report per line");
        });
    });
}

// The start and open of one command, as the limit's start and three round
// trips model them: a getter of the settings that the open read.  An input
// getter would also wait for the card's first status, at the card's pace.
void OneShot(benchmark::State &state) {
    WithDevice(state, [&](BenchDevice &) {
        for (auto _ : state) {
            const double run = MedianMicros(GetScale().starts, [] {
                RunResult r = RunWithInput({Program(), "-c", "get_max_report_interval"}, "");
                return r.Exited0() && r.okLines == 1;
            });
            if (run < 0)
                return state.SkipWithError("hidcardcmd -c \"get_max_report_interval\" failed");
            state.counters["ms"] = run / 1e3;
        }
    });
}

void PeakRss(benchmark::State &state) {
    WithDevice(state, [&](BenchDevice &) { MeasurePeakRss(state, {Program()}); });
}

} // namespace

void AddHidcard() {
    Add("ingest/hidcard", Ingest);
    Add("wakeup/hidcard", Wakeup);
    Add("query/hidcard", Query);
    Add("idle/hidcard", Idle);
    Add("alloc/hidcard", Allocations);
    if (Program().empty())
        return; // hidcardcmd is not built: its figures stay empty
    Add("lines_get/hidcardcmd", LinesGet);
    Add("lines_set/hidcardcmd", LinesSet);
    Add("oneshot/hidcardcmd", OneShot);
    Add("rss/hidcardcmd", PeakRss);
}

} // namespace bench
