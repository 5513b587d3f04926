// The machine's own limits: the same sockets, devices and lines as the
// hidcard side, with no library in between.
#include "bench/figures.h"

#include "bench/spawn.h"
#include "hidcard/protocol.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace bench {

namespace {

using namespace std::chrono_literals;

// True only for a read of exactly one full input report. End of stream (0), an error (-1) and any
// other length all give false, which is what ends the reader loop in Wakeup. The report's type is
// not looked at.
bool ReadReport(int fd) {
    std::uint8_t buf[hidcard::kReadSize];
    return read(fd, buf, sizeof buf) == static_cast<ssize_t>(hidcard::kInputReportSize);
}

void Ingest(benchmark::State &state) {
    TempDir dir;
    BenchDevice device(dir.Path(), 1);
    BareCard card(device.Path(0));
    device.StartFlood(0, kFloodWriters);
    MeasureIngest(state, device, [&] { return ReadReport(card.readFd); });
}

// A reader thread takes each report off the socket and hands it to the
// waiting thread through a condition variable: the least any library with a
// reader thread can do.
void Wakeup(benchmark::State &state) {
    TempDir dir;
    BenchDevice device(dir.Path(), 1);
    BareCard card(device.Path(0));
    std::mutex lock;
    std::condition_variable arrival;
    // Both counts are guarded by lock. Counts rather than a flag let a report that lands before
    // the wait begins still end it: with seen at 7, an arrival makes arrived 8 and the predicate
    // is already true.
    std::uint64_t arrived = 0, seen = 0;
    std::thread reader([&] {
        while (ReadReport(card.readFd)) {
            {
                std::unique_lock hold(lock);
                ++arrived;
            }
            // Notified after the lock is released, so the woken thread does not run straight into
            // a mutex that is still held.
            arrival.notify_one();
        }
    });
    MeasureWakeups(state, device, [&] {
        std::unique_lock hold(lock);
        // The time limit turns a report that never comes into a failed wait instead of a benchmark
        // that hangs.
        if (!arrival.wait_for(hold, 5s, [&] { return arrived > seen; }))
            return false;
        seen = arrived;
        return true;
    });
    // The reader uses the mutex, the condition variable and the counts of this frame, so it must
    // be woken and joined before they go.
    shutdown(card.readFd, SHUT_RDWR); // ends the reader's read
    reader.join();
}

void Query(benchmark::State &state) {
    TempDir dir;
    BenchDevice device(dir.Path(), 1);
    BareCard card(device.Path(0));
    MeasureRoundTrips(state, device, [&] { return BarePing(card.readFd, card.writeFd); });
}

void LinesGet(benchmark::State &state) {
    // No check beyond the OK lines is needed here, as each answer comes back on the child's
    // output.
    MeasureLines(state, {SiblingProgram("trivial_lines")}, "get_counter 2\n", GetScale().lines);
}

void LinesSet(benchmark::State &state) {
    TempDir dir;
    BenchDevice device(dir.Path(), 1);
    device.SetPeriod(std::chrono::microseconds(kCardPeriodUs));
    BareCard card(device.Path(0));
    const long n = GetScale().lines;
    // The child gets writeFd as its descriptor 3. An OK line does not show that a report reached
    // the device, so the device's own count is checked too.
    MeasureLines(state, {SiblingProgram("trivial_lines"), "-w"}, "set_digital_out 3 1\n", n,
                 card.writeFd, [&] {
                     return device.WaitReceived(0, static_cast<std::uint64_t>(n), 5s)
                                ? std::string()
                                : std::string("the device did not get a report per line");
                 });
}

// Starting a trivial C++ program plus the three round trips that any opening
// of a card needs (its settings, outputs and debounce times).
void OneShot(benchmark::State &state) {
    TempDir dir;
    BenchDevice device(dir.Path(), 1);
    BareCard card(device.Path(0));
    const std::string program = SiblingProgram("trivial_cxx");
    for (auto _ : state) {
        const double start =
            MedianMicros(GetScale().starts, [&] { return RunWithInput({program}, "").Exited0(); });
        const double ping = MedianMicros(GetScale().latencySamples,
                                         [&] { return BarePing(card.readFd, card.writeFd); });
        // MedianMicros gives a negative time when one of its calls failed.
        if (start < 0 || ping < 0)
            return state.SkipWithError("a start or a ping failed");
        // The round trips are added by arithmetic: a start of 900 us and a ping of 20 us give (900
        // + 60) / 1000 = 0.96 ms.
        state.counters["ms"] = (start + 3 * ping) / 1e3;
        state.counters["start_ms"] = start / 1e3;
        state.counters["ping_us"] = ping;
    }
}

void Idle(benchmark::State &state) {
    MeasureIdleCards<BareCard>(state, [](BareCard &card) { return ReadReport(card.readFd); });
}

void Allocations(benchmark::State &state) {
    TempDir dir;
    BenchDevice device(dir.Path(), 1);
    BareCard card(device.Path(0));
    MeasureAllocations(
        state, device, [&] { return BarePing(card.readFd, card.writeFd); },
        [&] { return ReadReport(card.readFd); });
}

void PeakRss(benchmark::State &state) {
    MeasurePeakRss(state, {SiblingProgram("trivial_cxx")});
}

} // namespace

// RegisterAll matches the whole name, figure and side, so a misspelt one is left out without a
// message.
void AddLimits() {
    Add("ingest/limit", Ingest);
    Add("wakeup/limit", Wakeup);
    Add("query/limit", Query);
    Add("lines_get/limit", LinesGet);
    Add("lines_set/limit", LinesSet);
    Add("oneshot/limit", OneShot);
    Add("idle/limit", Idle);
    Add("alloc/limit", Allocations);
    Add("rss/limit", PeakRss);
}

} // namespace bench
