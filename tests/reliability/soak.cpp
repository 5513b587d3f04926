// Soak: four emulated cards each sending a status report every millisecond;
// per card one thread stages and flushes (setters, flushes and resets of a
// card stay on one thread) while another queries and receives, all with
// random calls, for a given time.  It checks that every call is answered
// (succeeds within a bound), that reports come in order and the newest one
// always arrives, that the card ends with what was staged last, and that
// resident memory, descriptors and threads stay flat.
//
//   hidcard_soak [--seconds N] [--seed S]     (defaults: 10 s, a random seed)
//
// Prints one line of figures; exit status 0 when every check held.
#include "hidcard/hidcard.h"
#include "hidcardsim/sim_bus.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kCards = 4;
constexpr auto kCallBound = 5s; // no call may take longer (queries 1 s, receives 10 s)

std::atomic<bool> failed{false};
std::mutex reportLock;

// Records a failed check (the first few are printed) and lets the run go on
// to its end, so that every thread stops cleanly.
void Fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Fail(const char *format, ...) {
    static int printed = 0;
    failed = true;
    std::lock_guard lock(reportLock);
    if (++printed > 20)
        return;
    va_list args;
    va_start(args, format);
    std::fprintf(stderr, "FAIL ");
    std::vfprintf(stderr, format, args);
    std::fprintf(stderr, "\n");
    va_end(args);
}

struct Usage {
    long rssKb = 0;
    int fds = 0;
    int threads = 0;
};

int Entries(const char *dir) {
    int n = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator(dir))
        ++n;
    return n;
}

Usage Measure() {
    Usage u;
    long pages = 0, resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    u.rssKb = resident * (sysconf(_SC_PAGESIZE) / 1024);
    u.fds = Entries("/proc/self/fd");
    u.threads = Entries("/proc/self/task");
    return u;
}

// Every call of the soak goes through here: it must succeed, and in time.
struct Calls {
    std::atomic<long> count{0};
    std::atomic<long long> slowestUs{0};
};
Calls calls;

template <typename F> std::int32_t Call(int card, const char *what, F f) {
    const auto start = Clock::now();
    const std::int32_t r = f();
    const auto took = Clock::now() - start;
    const long long us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
    long long seen = calls.slowestUs.load();
    while (us > seen && !calls.slowestUs.compare_exchange_weak(seen, us)) {
    }
    ++calls.count;
    if (r < 0)
        Fail("card %d: %s returned %d: %s", card, what, r, hidcard_last_error());
    if (took > kCallBound)
        Fail("card %d: %s took %lld ms", card, what, us / 1000);
    return r;
}

// The analog input 0 that the driver moves up by one step after another;
// 16-bit values, compared as a signed difference so the wrap is no step back.
bool Before(std::uint16_t a, std::uint16_t b) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(a - b)) < 0;
}

// The thread that stages and flushes, with random setters.
void Stager(int card, unsigned seed, const std::atomic<bool> &stop) {
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<std::int32_t>(rng() % static_cast<unsigned>(n)); };
    while (!stop) {
        switch (pick(12)) {
        case 0:
            Call(card, "set_digital_out",
                 [&] { return hidcard_set_digital_out(card, pick(8), pick(2)); });
            break;
        case 1:
            Call(card, "set_digital_out_all",
                 [&] { return hidcard_set_digital_out_all(card, pick(256), pick(256)); });
            break;
        case 2:
            Call(card, "set_pwm_out",
                 [&] { return hidcard_set_pwm_out(card, pick(2), pick(1024)); });
            break;
        case 3:
            Call(card, "set_output", [&] {
                return hidcard_set_output(card, pick(256), pick(256), pick(4), pick(1024),
                                          pick(1024));
            });
            break;
        case 4:
            Call(card, "set_digital_mode",
                 [&] { return hidcard_set_digital_mode(card, pick(8), pick(4)); });
            break;
        case 5:
            Call(card, "set_pwm_mode",
                 [&] { return hidcard_set_pwm_mode(card, pick(2), pick(4)); });
            break;
        case 6:
            Call(card, "set_min_report_interval",
                 [&] { return hidcard_set_min_report_interval(card, 10 + pick(49991)); });
            break;
        case 7:
            Call(card, "set_counter",
                 [&] { return hidcard_set_counter(card, pick(5), pick(65536)); });
            break;
        case 8:
            Call(card, "set_debounce_time",
                 [&] { return hidcard_set_debounce_time(card, pick(5), pick(50001)); });
            break;
        case 9:
            Call(card, "set_auto_flush", [&] { return hidcard_set_auto_flush(card, pick(2)); });
            break;
        case 10:
            Call(card, "flush", [&] { return hidcard_flush(card); });
            break;
        default:
            if (pick(20) == 0) // resets are long: ten reports
                Call(card, "reset", [&] { return hidcard_reset(card); });
            break;
        }
        // A program's pace rather than a flood: a real card takes one report
        // per millisecond.
        std::this_thread::sleep_for(std::chrono::microseconds(pick(400)));
    }
}

// The thread that queries and receives; it checks the order of the reports.
void Reader(int card, unsigned seed, const std::atomic<bool> &stop, std::atomic<long> &received) {
    std::mt19937 rng(seed);
    bool haveStatus = false, haveRaw = false;
    std::uint16_t lastStatus = 0, lastRaw = 0;
    while (!stop) {
        switch (rng() % 8) {
        case 0:
            Call(card, "query_config1", [&] { return hidcard_query_config1(card); });
            break;
        case 1:
            Call(card, "query_output", [&] { return hidcard_query_output(card); });
            break;
        case 2:
            Call(card, "query_counter_debounce",
                 [&] { return hidcard_query_counter_debounce(card); });
            break;
        case 3:
        case 4: {
            StatusBlock s;
            if (Call(card, "recv", [&] { return hidcard_recv(card, &s); }) == 0) {
                if (haveStatus && Before(s.analogIn[0], lastStatus))
                    Fail("card %d: status %u after %u", card, s.analogIn[0], lastStatus);
                lastStatus = s.analogIn[0];
                haveStatus = true;
                ++received;
            }
            break;
        }
        case 5: {
            std::uint8_t r[16];
            if (Call(card, "recv_raw", [&] { return hidcard_recv_raw(card, r); }) == 0 &&
                r[0] == 1) {
                const std::uint16_t a = static_cast<std::uint16_t>(r[2] << 8 | r[3]);
                if (haveRaw && Before(a, lastRaw))
                    Fail("card %d: raw status %u after %u", card, a, lastRaw);
                lastRaw = a;
                haveRaw = true;
                ++received;
            }
            break;
        }
        case 6:
            Call(card, "poll", [&] { return hidcard_poll(card); });
            break;
        default: {
            std::int32_t d, p0, p1;
            Call(card, "get_output", [&] { return hidcard_get_output(card, &d, &p0, &p1); });
            Call(card, "get_counter",
                 [&] { return hidcard_get_counter(card, static_cast<int>(rng() % 5)); });
            Call(card, "get_debounce_time",
                 [&] { return hidcard_get_debounce_time(card, static_cast<int>(rng() % 5)); });
            break;
        }
        }
    }
}

// After the run: the newest status arrives, and the card holds the outputs
// staged last.
void FinalChecks(hidcardsim::SimBus &sim, int card, std::uint16_t analog) {
    const auto end = Clock::now() + 3s;
    StatusBlock s{};
    while (Clock::now() < end && (hidcard_recv(card, &s) != 0 || s.analogIn[0] != analog)) {
    }
    if (s.analogIn[0] != analog)
        Fail("card %d: the newest status (%u) never came, last %u", card, analog, s.analogIn[0]);

    Call(card, "set_auto_flush", [&] { return hidcard_set_auto_flush(card, 1); });
    const std::uint8_t digital = static_cast<std::uint8_t>(0xA5 ^ card);
    const int pwm0 = 100 + card, pwm1 = 1000 - card;
    Call(card, "set_output",
         [&] { return hidcard_set_output(card, 0xFF, digital, 3, pwm0, pwm1); });
    Call(card, "query_output",
         [&] { return hidcard_query_output(card); }); // after the output report
    const hidcard::OutputLevels at = sim.Outputs(card);
    if (at.digitalOut != digital || at.pwmOut[0] != pwm0 || at.pwmOut[1] != pwm1)
        Fail("card %d ended with outputs %02x %u %u, not %02x %d %d", card, at.digitalOut,
             at.pwmOut[0], at.pwmOut[1], digital, pwm0, pwm1);
    if (hidcard_get_digital_out_all(card) != digital || hidcard_get_pwm_out(card, 1) != pwm1)
        Fail("card %d: the cached outputs differ from the card's", card);
}

constexpr char kUsage[] =
    "usage: hidcard_soak [--seconds N] [--seed S]\n"
    "\n"
    "Four emulated cards each send a status report every millisecond while, per\n"
    "card, one thread calls random setters, flushes and resets and another queries\n"
    "and receives.  Every call must succeed within 5 s, reports must come in order,\n"
    "the newest status must arrive, every card must end with the outputs staged\n"
    "last, and memory, descriptors and threads must stay flat.\n"
    "\n"
    "  --seconds N  how long the calls go on (default 10)\n"
    "  --seed S     the seed of the random calls (default: a random one, printed)\n"
    "  -h, --help   print this help and exit\n"
    "\n"
    "Prints one line of figures; exit status 0 when every check held, 1 when one\n"
    "failed, 2 for a bad command line.\n";

struct Options {
    double seconds = 10;
    unsigned seed = std::random_device{}();
};

// Parses the command line into options; exits with the usage on --help (0)
// and on anything it does not know (2).
Options ParseOptions(int argc, char **argv) {
    Options options;
    auto bad = [](const char *what, const char *arg) {
        std::fprintf(stderr, "hidcard_soak: %s '%s'\n%s", what, arg, kUsage);
        std::exit(2);
    };
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        const bool isSeconds = std::strcmp(arg, "--seconds") == 0;
        if (!isSeconds && std::strcmp(arg, "--seed") != 0)
            bad("unknown option", arg);
        if (i + 1 == argc)
            bad("a value must follow", arg);
        const char *value = argv[++i];
        char *end = nullptr;
        errno = 0;
        if (isSeconds) {
            options.seconds = std::strtod(value, &end);
            if (end == value || *end != '\0' || errno != 0 || !(options.seconds > 0))
                bad("not a positive number of seconds:", value);
        } else {
            const unsigned long seed = std::strtoul(value, &end, 10);
            if (end == value || *end != '\0' || errno != 0 || value[0] == '-' ||
                seed > std::numeric_limits<unsigned>::max())
                bad("not a seed:", value);
            options.seed = static_cast<unsigned>(seed);
        }
    }
    return options;
}

} // namespace

int main(int argc, char **argv) {
    const Options options = ParseOptions(argc, argv);
    const double seconds = options.seconds;
    const unsigned seed = options.seed;
    std::printf("soak: %d cards, %.0f s, seed %u\n", kCards, seconds, seed);

    char tmpl[] = "/tmp/hidcard-soak-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = tmpl;
    std::size_t reportsSent = 0;
    Usage base, warm, end, after;
    long receivedTotal = 0;
    {
        hidcardsim::SimBus sim(dir);
        setenv("HIDCARD_SIM_DIR", dir.c_str(), 1);
        for (int card = 0; card < kCards; ++card)
            sim.AddCard(card);
        base = Measure();
        hidcard_init();
        for (int card = 0; card < kCards; ++card) {
            if (hidcard_open(card) != 0) {
                std::fprintf(stderr, "FAIL open %d: %s\n", card, hidcard_last_error());
                return 1;
            }
            sim.SetStatusEvery(card, 1ms);
        }

        std::atomic<bool> stop{false}, stopDriver{false};
        std::atomic<long> received[kCards] = {};
        std::uint16_t analog[kCards] = {};
        // The outside world: analog input 0 of every card climbs step by step;
        // the card's log of received reports is emptied now and then.
        std::thread driver([&] {
            for (long turn = 0; !stopDriver; ++turn) {
                for (int card = 0; card < kCards; ++card)
                    sim.SetAnalog(card, 0, ++analog[card]);
                if (turn % 1000 == 0)
                    for (int card = 0; card < kCards; ++card)
                        sim.ClearReceived(card);
                std::this_thread::sleep_for(200us);
            }
        });
        std::vector<std::thread> threads;
        for (int card = 0; card < kCards; ++card) {
            threads.emplace_back(Stager, card, seed + 2 * card, std::cref(stop));
            threads.emplace_back(Reader, card, seed + 2 * card + 1, std::cref(stop),
                                 std::ref(received[card]));
        }

        const auto started = Clock::now();
        const auto total = std::chrono::duration<double>(seconds);
        std::this_thread::sleep_for(total / 4);
        warm = Measure();
        while (Clock::now() - started < total && !failed)
            std::this_thread::sleep_for(50ms);
        end = Measure();
        stop = true;
        for (auto &t : threads)
            t.join();
        stopDriver = true;
        driver.join();

        for (int card = 0; card < kCards; ++card) {
            FinalChecks(sim, card, analog[card]);
            receivedTotal += received[card];
            reportsSent += sim.InputReportsSent(card);
        }
        if (hidcard_exit() != 0)
            Fail("exit: %s", hidcard_last_error());
        // Descriptors and threads of the library are gone within a bound.
        const auto until = Clock::now() + 5s;
        for (after = Measure();
             (after.fds != base.fds || after.threads != base.threads) && Clock::now() < until;
             after = Measure())
            std::this_thread::sleep_for(1ms);
    }
    std::filesystem::remove_all(dir);

    // Flat: the same descriptors, and memory within a small margin of what
    // the run held once it was warm.
    if (end.fds != warm.fds)
        Fail("descriptors went from %d to %d while running", warm.fds, end.fds);
    if (end.rssKb > warm.rssKb + std::max(4096L, warm.rssKb / 10))
        Fail("resident memory went from %ld kB to %ld kB while running", warm.rssKb, end.rssKb);
    if (after.fds != base.fds || after.threads != base.threads)
        Fail("left behind: %d descriptors and %d threads, not %d and %d", after.fds, after.threads,
             base.fds, base.threads);

    std::printf("soak %s: %.0f s, %zu input reports sent, %ld handed out by the receive calls, "
                "%ld calls (slowest %lld ms), resident %ld -> %ld kB, descriptors %d -> %d, "
                "threads %d -> %d after close\n",
                failed ? "FAILED" : "ok", seconds, reportsSent, receivedTotal, calls.count.load(),
                calls.slowestUs.load() / 1000, warm.rssKb, end.rssKb, warm.fds, end.fds,
                base.threads, after.threads);
    return failed ? 1 : 0;
}
