// The figures of the benchmark table.  Each figure is measured twice in the
// same run: once through hidcard, once as the machine's own limit with no
// library in between.  Both sides share the measuring loops of measure.cpp.
#pragma once

#include "bench/bench_device.h"

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace bench {

// How much each figure measures: a full run, or a smoke run that only checks
// that every benchmark works.
struct Scale {
    bool smoke = false;
    int repetitions = 5; // each figure is the median of these
    long ingestReports = 2000000;
    int latencySamples = 5000;
    long lines = 1000000;
    int starts = 60;
    long allocReports = 100000;
    double idleSeconds = 3.0;
};
const Scale &GetScale();
void SetSmoke();

// Collect the limit side and the hidcard side of every figure.
void AddLimits();
void AddHidcard();
// The event descriptor's side (events_side.cpp): "FIGURE/events".
void AddEvents();
// Adds one benchmark named "FIGURE/SIDE" that runs once per repetition (the
// body loops); RegisterAll registers them figure by figure.  main runs the
// repetitions of all of them in a random order, so a stretch of load from
// elsewhere on the machine spreads over both sides of each figure.
void Add(const char *name, void (*body)(benchmark::State &));
void RegisterAll(const std::vector<std::string> &figures);

// ---- shared measuring loops; each sets the counters that the table reads ----

// Reports per second that receive() takes while the device floods card 0.
// Counter "rate" (reports/s), and "missed" (share of sends that found a full
// queue, which shows the writer outran the reader).
void MeasureIngest(benchmark::State &state, BenchDevice &device,
                   const std::function<bool()> &receive);

// Before each call of wait(), the device is told to send one status report
// on card 0 a moment later; wait() must return once that report has reached
// the caller.  Counters "median_us", "p99_us": from just before the device's
// send to the return of wait().
void MeasureWakeups(benchmark::State &state, BenchDevice &device,
                    const std::function<bool()> &wait);

// Calls of roundTrip() timed one by one.  Counters "median_us", "p99_us",
// and "cpu_us": this process's CPU time per round trip, less the device's
// server thread (which runs in this process but is no part of either side).
void MeasureRoundTrips(benchmark::State &state, BenchDevice &device,
                       const std::function<bool()> &roundTrip);
// The median of count timed calls of fn, in microseconds; a negative value when fn failed.
double MedianMicros(int count, const std::function<bool()> &fn);

// Four cards reporting every millisecond, a receiver thread on each: CPU time
// and wake-ups of this process per report.  Counters "cpu_us", "switches"
// (voluntary context switches: sleeps that something had to end) and
// "preempted" (involuntary ones).  start(dir, card) opens a card of the
// device serving dir, receive(card) takes one report (false: failed), stop()
// closes them all.
struct IdleSide {
    std::function<bool(const std::string &, int)> start;
    std::function<bool(int)> receive;
    std::function<void()> stop;
};
void MeasureIdle(benchmark::State &state, const IdleSide &side);
// The idle figure on four cards of type Card, each made from its device's
// path and read by receive(card).
template <typename Card, typename Receive>
void MeasureIdleCards(benchmark::State &state, Receive receive) {
    std::vector<std::unique_ptr<Card>> cards(4);
    MeasureIdle(state, {[&](const std::string &dir, int c) {
                            cards[c] = std::make_unique<Card>(BenchDevice::PathIn(dir, c));
                            return true;
                        },
                        [&](int c) { return receive(*cards[c]); },
                        [&] {
                            for (auto &c : cards)
                                c.reset();
                        }});
}
// The device of the idle figure runs in a process of its own (this program
// with --serve), so that its CPU time is not counted: it serves cards 0..3 in
// DIR, each reporting every PERIOD microseconds, until its input ends.
int ServeDevice(int argc, char **argv);

// A program given count copies of line and then "quit": the time it takes
// to answer them all with one "OK" line each and end with status 0.  Counter
// "rate" (lines/s).  verify, when given, checks what else the run must have
// done and returns what went wrong, or "".
void MeasureLines(benchmark::State &state, const std::vector<std::string> &argv,
                  const std::string &line, long count, int extraFd = -1,
                  const std::function<std::string()> &verify = {});

// Peak resident memory of an interactive session of a program: a thousand
// "get_counter 0" lines answered, then "quit".  Counter "kb".
void MeasurePeakRss(benchmark::State &state, const std::vector<std::string> &argv);

// Heap allocations over a stretch of queries (query()) on a quiet card, then
// GetScale().allocReports receives (receive()) while the device floods card
// 0.  Counter "allocs".
void MeasureAllocations(benchmark::State &state, BenchDevice &device,
                        const std::function<bool()> &query, const std::function<bool()> &receive);

// count copies of line (which ends in a newline).
std::string RepeatedLines(const std::string &line, long count);

// A bare write-then-read ping: a query written on write, its answer read on
// read, as the library uses its two connections.
bool BarePing(int readFd, int writeFd);

// Sets HIDCARD_SIM_DIR for the library and for every child program.
void UseSimDir(const std::string &dir);

// Two connections to a card as the library keeps them: one it reads, one it
// writes.  The device sends every report to both.
struct BareCard {
    int readFd = -1;
    int writeFd = -1;
    explicit BareCard(const std::string &path);
    ~BareCard();
    BareCard(const BareCard &) = delete;
    BareCard &operator=(const BareCard &) = delete;
};

// Status reports, sent as fast as they go in, by this many writer threads.
inline constexpr int kFloodWriters = 2;
// The report period of the device while programs run against it: the card's
// default longest interval, 10 ms.
inline constexpr int kCardPeriodUs = 10000;

} // namespace bench
