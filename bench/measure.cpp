/*
 * Runs the benchmark bodies and turns their times, CPU use and counts into the counters of each
 * benchmark. Add collects the bodies in one list, and RegisterAll later picks them out by figure
 * and side. The Measure functions take callbacks for the side under test, so that both sides go
 * through the same loops, and give up with SkipWithError at the first failure. One process-wide
 * scale sets how much they measure. For the idle figure the device runs in a second process,
 * started from this same program through ServeDevice, to keep its work out of the count.
 */
#include "bench/figures.h"

#include "bench/alloc_count.h"
#include "bench/spawn.h"
#include "bench/table.h"
#include "hidcard/protocol.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace bench {

namespace {

Scale scale;

// The monotonic clock does not jump when the wall clock is set, and its values compare across
// threads, as the Pacer's send times need.
long long NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Reorders v, which must not be empty. With 100 samples and q 0.5 it picks index 50, the upper of
// the two middle values; the min keeps a q of 1 on the last element.
double Quantile(std::vector<double> &v, double q) {
    const std::size_t k = std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
    return v[k];
}

void SetLatencyCounters(benchmark::State &state, std::vector<double> &micros) {
    state.counters["median_us"] = Quantile(micros, 0.5);
    state.counters["p99_us"] = Quantile(micros, 0.99);
}

// Rounds run first and left out of the samples, so that cold caches and first-use costs do not
// reach the figures.
constexpr int kWarmup = 50;

// Sends one status report a fixed delay after each Arm(), and notes the time
// just before the send: the waiter is asleep by then, so the figure is a
// wake-up, not a report that was already waiting.
class Pacer {
  public:
    explicit Pacer(BenchDevice &device) : device_(device), thread_([this] { Run(); }) {}
    ~Pacer() {
        {
            std::unique_lock lock(lock_);
            // Set under the lock, so that the change cannot fall between Run's test of the
            // predicate and its sleep, where the notify would be lost.
            quit_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }
    void Arm() {
        {
            std::unique_lock lock(lock_);
            // A count keeps an Arm() made while Run is sleeping or sending; Run works through them
            // one at a time.
            ++armed_;
        }
        cv_.notify_one();
    }
    // When the report of the n-th Arm() went out.
    long long SentAt(std::uint64_t n) const {
        // The waiter can wake before Run has stored sent_, so this spins for it. The acquire pairs
        // with Run's release store and makes sentAt_ visible. Only the latest time is kept, so ask
        // for n before arming n + 1.
        while (sent_.load(std::memory_order_acquire) < n)
            std::this_thread::yield();
        return sentAt_.load(std::memory_order_relaxed);
    }

  private:
    void Run() {
        std::uint64_t done = 0;
        for (;;) {
            std::unique_lock lock(lock_);
            cv_.wait(lock, [&] { return quit_ || armed_ > done; });
            // Tested before the armed count: on destruction, sends still owed are dropped.
            if (quit_)
                return;
            ++done;
            // The delay and the send run without the lock, so Arm() does not have to wait for
            // them.
            lock.unlock();
            // 100,000 ns, that is 100 us, for the waiter to get to sleep.
            const timespec delay{0, 100000};
            nanosleep(&delay, nullptr);
            // Stamped before the send, so the cost of sending is part of the figure and the stamp
            // cannot be later than the arrival.
            sentAt_.store(NowNs(), std::memory_order_relaxed);
            device_.SendStatus(0);
            sent_.store(done, std::memory_order_release);
        }
    }

    BenchDevice &device_;
    std::mutex lock_;
    std::condition_variable cv_;
    // armed_ and quit_ are guarded by lock_; the two atomics below are read without it.
    std::uint64_t armed_ = 0;
    bool quit_ = false;
    std::atomic<long long> sentAt_{0};
    std::atomic<std::uint64_t> sent_{0};
    // Declared last, so that everything Run uses is constructed before the thread starts.
    std::thread thread_;
};

// User and system time of all threads of this process, including a device that runs inside it.
long long ProcessCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// User and system time together in microseconds: 2 s and 500 us give 2,000,500.
double CpuMicros(const rusage &u) {
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

} // namespace

const Scale &GetScale() {
    return scale;
}

// Call this before RegisterAll, which reads the repetitions when it registers; the other amounts
// are read when a benchmark runs.
void SetSmoke() {
    scale.smoke = true;
    scale.repetitions = 1;
    scale.ingestReports = 20000;
    scale.latencySamples = 100;
    scale.lines = 5000;
    scale.starts = 3;
    scale.allocReports = 10000;
    scale.idleSeconds = 0.3;
}

namespace {
struct Entry {
    std::string name;
    void (*body)(benchmark::State &);
};
// Built at the first call, so the list exists no matter how early Add is used.
std::vector<Entry> &Entries() {
    static std::vector<Entry> entries;
    return entries;
}
} // namespace

void Add(const char *name, void (*body)(benchmark::State &)) {
    Entries().push_back({name, body});
}

// The order of registration follows the figures and then the sides, not the calls of Add: a figure
// "x" gives x/limit before x/hidcard. An entry that matches no pair is not run.
void RegisterAll(const std::vector<std::string> &figures) {
    for (const std::string &figure : figures)
        for (const char *side : {"/limit", "/hidcard", "/events", "/hidcardcmd", "/prototype"})
            for (const Entry &e : Entries()) {
                if (e.name != figure + side)
                    continue;
                // The lambda runs after this function has returned, so it takes a copy of the
                // pointer and no reference to the entry.
                auto body = e.body;
                RegisterRepeated(
                    e.name,
                    [body](benchmark::State &state) {
                        // Opening a card or starting a child can throw. Caught here, the failure
                        // is reported for this benchmark and the others still run.
                        try {
                            body(state);
                        } catch (const std::exception &ex) {
                            state.SkipWithError(ex.what());
                        }
                    },
                    scale.repetitions);
            }
}

void UseSimDir(const std::string &dir) {
    // The 1 replaces an earlier value, so each directory takes over from the last. Children see it
    // too, as Start hands them this environment.
    setenv("HIDCARD_SIM_DIR", dir.c_str(), 1);
}

// Separate connections for reading and writing, so that one thread's reads and a child's writes
// each have their own descriptor.
BareCard::BareCard(const std::string &path)
    : readFd(ConnectSeqpacket(path)), writeFd(ConnectSeqpacket(path)) {
    if (readFd < 0 || writeFd < 0)
        throw std::runtime_error("connect " + path + ": " + strerror(errno));
}

BareCard::~BareCard() {
    close(readFd);
    close(writeFd);
}

bool BarePing(int readFd, int writeFd) {
    // Byte 0 stays 0 and the report is copied in behind it, from byte 1.
    std::uint8_t query[hidcard::kWriteSize] = {0};
    const hidcard::OutputReport report = hidcard::EncodeQuery(hidcard::CMD_QUERY_OUTPUT);
    memcpy(query + 1, report.data(), report.size());
    if (write(writeFd, query, sizeof query) != static_cast<ssize_t>(sizeof query))
        return false;
    std::uint8_t answer[hidcard::kReadSize];
    // Other reports may come before the answer. They are read and dropped until one of the output
    // type turns up.
    for (;;) {
        if (read(readFd, answer, sizeof answer) != static_cast<ssize_t>(hidcard::kInputReportSize))
            return false;
        if (answer[0] == hidcard::REPORT_OUTPUT)
            return true;
    }
}

std::string RepeatedLines(const std::string &line, long count) {
    std::string s;
    s.reserve(line.size() * static_cast<std::size_t>(count));
    for (long i = 0; i < count; ++i)
        s += line;
    return s;
}

void MeasureIngest(benchmark::State &state, BenchDevice &device,
                   const std::function<bool()> &receive) {
    const long n = scale.ingestReports;
    for (auto _ : state) {
        // The first 1000 receives are not timed: they let the flood and the reader settle into a
        // steady state.
        for (int i = 0; i < 1000; ++i)
            if (!receive())
                return state.SkipWithError("a receive failed");
        // Taken next to the start time, so both cover the same stretch. If the device delivers
        // 25,000 reports while 20,000 are taken, queued_per_taken is 1.25.
        const std::uint64_t delivered = device.Delivered(0);
        const long long start = NowNs();
        for (long i = 0; i < n; ++i)
            if (!receive())
                return state.SkipWithError("a receive failed");
        const double seconds = (NowNs() - start) / 1e9;
        state.counters["rate"] = n / seconds;
        // Above 1: reports were read but lost before the caller took them.
        state.counters["queued_per_taken"] =
            static_cast<double>(device.Delivered(0) - delivered) / static_cast<double>(n);
    }
}

void MeasureWakeups(benchmark::State &state, BenchDevice &device,
                    const std::function<bool()> &wait) {
    for (auto _ : state) {
        // A new Pacer for each pass starts its counts at zero, which is why i runs from 1: it is
        // the number of the Arm() just made.
        Pacer pacer(device);
        std::vector<double> micros;
        micros.reserve(static_cast<std::size_t>(scale.latencySamples));
        for (int i = 1; i <= kWarmup + scale.latencySamples; ++i) {
            pacer.Arm();
            if (!wait())
                return state.SkipWithError("a wait failed");
            // Read before SentAt, which may spin and would add its own time to the latency.
            const long long woke = NowNs();
            const long long sent = pacer.SentAt(static_cast<std::uint64_t>(i));
            // Then the wait was ended by an older report, and the sample would be negative.
            if (woke < sent)
                return state.SkipWithError("a wait returned before its report was sent");
            if (i > kWarmup)
                micros.push_back((woke - sent) / 1e3);
        }
        SetLatencyCounters(state, micros);
    }
}

void MeasureRoundTrips(benchmark::State &state, BenchDevice &device,
                       const std::function<bool()> &roundTrip) {
    for (auto _ : state) {
        std::vector<double> micros;
        micros.reserve(static_cast<std::size_t>(scale.latencySamples));
        long long cpuStart = 0;
        for (int i = 0; i < kWarmup + scale.latencySamples; ++i) {
            // The device runs inside this process, so its server's CPU time is taken off at both
            // ends. What is left is the caller's side plus this loop.
            if (i == kWarmup)
                cpuStart = ProcessCpuNs() - device.ServerCpuNs();
            const long long start = NowNs();
            if (!roundTrip())
                return state.SkipWithError("a round trip failed");
            if (i >= kWarmup)
                micros.push_back((NowNs() - start) / 1e3);
        }
        const long long cpu = ProcessCpuNs() - device.ServerCpuNs() - cpuStart;
        SetLatencyCounters(state, micros);
        // Nanoseconds to microseconds per round trip: 2,000,000 ns over 100 samples give 20.
        state.counters["cpu_us"] = cpu / 1e3 / scale.latencySamples;
    }
}

// Returns -1, which no real time can be, as soon as one call fails. The count must be at least 1,
// since a median needs a sample.
double MedianMicros(int count, const std::function<bool()> &fn) {
    std::vector<double> micros;
    for (int i = 0; i < count; ++i) {
        const long long start = NowNs();
        if (!fn())
            return -1;
        micros.push_back((NowNs() - start) / 1e3);
    }
    return Quantile(micros, 0.5);
}

void MeasureLines(benchmark::State &state, const std::vector<std::string> &argv,
                  const std::string &line, long count, int extraFd,
                  const std::function<std::string()> &verify) {
    // The closing quit lets the child exit by itself with status 0. Its reply must not start with
    // OK, or the child would have one OK line too many and fail the check below.
    const std::string input = RepeatedLines(line, count) + "quit\n";
    const auto expect = static_cast<std::size_t>(count);
    for (auto _ : state) {
        RunResult r = RunWithInput(argv, input, extraFd);
        if (r.timedOut || !r.Exited0() || r.okLines != expect) {
            char what[600];
            snprintf(what, sizeof what,
                     "%s: %s, status %d, %zu of %zu OK lines; output began: %.300s",
                     argv[0].c_str(), r.timedOut ? "killed after its time" : "ended", r.status,
                     r.okLines, expect, r.head.c_str());
            return state.SkipWithError(what);
        }
        // Runs after r.seconds is fixed, so waiting for the device does not lower the rate.
        if (verify) {
            const std::string failure = verify();
            if (!failure.empty())
                return state.SkipWithError(failure.c_str());
        }
        // The time runs from before the start of the child to its exit, so starting up is included
        // and weighs less the more lines there are.
        state.counters["rate"] = static_cast<double>(expect) / r.seconds;
    }
}

int ServeDevice(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s --serve DIR CARDS PERIOD_US\n", argv[0]);
        return 2;
    }
    BenchDevice device(argv[2], atoi(argv[3]));
    device.SetPeriod(std::chrono::microseconds(atol(argv[4])));
    // Printed once the device exists. Standard output is a pipe here and would be buffered, so
    // without the flush the parent would wait in vain for the line.
    printf("ready\n");
    fflush(stdout);
    char buf[256];
    // Blocks until the parent closes the pipe or ends, so the device does not outlive it.
    while (read(0, buf, sizeof buf) > 0) {
    }
    return 0;
}

void MeasureIdle(benchmark::State &state, const IdleSide &side) {
    constexpr int kCards = 4;
    for (auto _ : state) {
        TempDir dir;
        // In a process of its own, the device stays out of the RUSAGE_SELF figures below.
        Child device = Start({SiblingProgram("hidcard_bench"), "--serve", dir.Path(),
                              std::to_string(kCards), "1000"});
        std::string line;
        if (!ReadLine(device, line, 5000) || line != "ready") {
            Stop(device);
            return state.SkipWithError("the device process did not start");
        }
        for (int card = 0; card < kCards; ++card)
            if (!side.start(dir.Path(), card)) {
                // Cards opened before this one may be running, so stop() has to cope with a set
                // that is only partly started.
                side.stop();
                Stop(device);
                return state.SkipWithError("a card did not open");
            }
        std::atomic<bool> stop{false};
        std::atomic<std::uint64_t> taken{0};
        std::atomic<int> failed{0};
        std::vector<std::thread> receivers;
        for (int card = 0; card < kCards; ++card)
            receivers.emplace_back([&, card] {
                // Relaxed order is enough: the flag and the count guard no other data, and the
                // joins below order the rest.
                while (!stop.load(std::memory_order_relaxed)) {
                    if (!side.receive(card)) {
                        ++failed;
                        return;
                    }
                    taken.fetch_add(1, std::memory_order_relaxed);
                }
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // settle
        rusage before, after;
        getrusage(RUSAGE_SELF, &before);
        const std::uint64_t first = taken.load();
        std::this_thread::sleep_for(std::chrono::duration<double>(scale.idleSeconds));
        getrusage(RUSAGE_SELF, &after);
        const std::uint64_t reports = taken.load() - first;
        stop = true; // each receiver sees it after its next report
        for (auto &t : receivers)
            t.join();
        // Only after the joins, so that no receiver is still inside a card when it is stopped.
        side.stop();
        Stop(device);
        // Four cards at 1 kHz: far fewer reports means the receivers fell behind.
        if (failed > 0 || reports < scale.idleSeconds * kCards * 1000 / 2)
            return state.SkipWithError("the receivers did not keep up with four cards at 1 kHz");
        // The check above has ruled out zero reports. In a smoke run it asks for 0.3 * 4 * 1000 /
        // 2 = 600 of about 1200.
        state.counters["cpu_us"] =
            (CpuMicros(after) - CpuMicros(before)) / static_cast<double>(reports);
        // A thread that sleeps until it is woken makes a voluntary switch;
        // preemptions by other work on the machine are counted apart.
        state.counters["switches"] =
            static_cast<double>(after.ru_nvcsw - before.ru_nvcsw) / static_cast<double>(reports);
        state.counters["preempted"] =
            static_cast<double>(after.ru_nivcsw - before.ru_nivcsw) / static_cast<double>(reports);
    }
}

} // namespace bench

namespace bench {

namespace {
// The peak resident memory of a running process's own image.  (The peak that
// wait4 reports also counts the memory of the image it replaced, which was a
// copy of this program.)
long PeakRssKb(int pid) {
    // The VmHWM line holds the peak in kB; atol skips the blanks after the six characters of the
    // label and stops at the unit. Without such a line, as when the process is gone, the result is
    // -1.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return atol(line.c_str() + 6);
    return -1;
}
} // namespace

void MeasurePeakRss(benchmark::State &state, const std::vector<std::string> &argv) {
    constexpr int kLines = 1000;
    for (auto _ : state) {
        Child child = Start(argv);
        // 14 bytes times 1000 is 14,000, which fits in a Linux pipe of the default size, so the
        // single write can finish before any answer is read.
        const std::string lines = RepeatedLines("get_counter 0\n", kLines);
        bool answered =
            write(child.in, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
        std::string line;
        // Lines that do not start with OK are passed over, not counted; too few OK lines end in
        // the timeout of ReadLine.
        for (int ok = 0; answered && ok < kLines;)
            if (!ReadLine(child, line, 5000))
                answered = false;
            else if (line.rfind("OK", 0) == 0)
                ++ok;
        // Every line answered, the session is waiting for more: its peak so far.
        const long kb = PeakRssKb(child.pid);
        answered = answered && write(child.in, "quit\n", 5) == 5;
        // Called on failure as well, so that the child is always reaped and its pipes closed.
        const int status = Stop(child);
        if (!answered || kb < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return state.SkipWithError((argv[0] + " did not answer its session").c_str());
        state.counters["kb"] = static_cast<double>(kb);
    }
}

void MeasureAllocations(benchmark::State &state, BenchDevice &device,
                        const std::function<bool()> &query, const std::function<bool()> &receive) {
    for (auto _ : state) {
        // A counter that is not hooked in would report a perfect zero, so it has to prove itself
        // first.
        if (!AllocationCounterWorks())
            return state.SkipWithError("the allocation counter sees no allocation");
        TracedAllocations();
        TraceAllocations(true);
        const std::uint64_t start = Allocations();
        for (int i = 0; i < 1000; ++i)
            if (!query())
                return state.SkipWithError("a query failed");
        std::uint64_t counted = Allocations() - start;
        // The flood's writer threads are made and joined outside the count.
        TraceAllocations(false);
        device.StartFlood(0, 1);
        TraceAllocations(true);
        // A fresh baseline, so that what StartFlood allocated is not charged to the receives.
        const std::uint64_t flood = Allocations();
        for (long i = 0; i < GetScale().allocReports; ++i)
            if (!receive()) {
                device.StopFlood();
                return state.SkipWithError("a receive failed");
            }
        counted += Allocations() - flood;
        TraceAllocations(false);
        device.StopFlood();
        // A total over both phases, not a figure per call: three allocations in the whole run show
        // as 3.
        state.counters["allocs"] = static_cast<double>(counted);
        if (counted > 0)
            fprintf(stderr, "%s", TracedAllocations().c_str());
    }
}

} // namespace bench
