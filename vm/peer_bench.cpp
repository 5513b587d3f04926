// The peer comparison on the real HID stack: Debian's hidapi (hidraw
// backend, a hid_read_timeout loop) against hidcard_recv_raw, both reading
// the same virtual card, which a child process floods with status reports
// through uhid while a reader measures (not while hidcard_open asks its
// queries: hidraw drops what a full reader queue cannot take, answers too).  The VM's clock is
// emulated, so only the ratios are printed: reports per second and CPU time per report (the
// process's own CPU time, the library's reader thread included), hidcard over hidapi.
#include "hidcard/hidcard.h"
#include "hidcardsim/uhid_transport.h"
#include "test_card.h"

#include <hidapi.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// A round lasts a few hundred milliseconds of the VM's clock, so that a
// hiccup of the emulating host (a preemption of tens of milliseconds) moves
// a figure little; the sides take turns at going first, so that a drift
// over the run falls on both alike.
constexpr int kReports = 40000; // per round
constexpr int kRounds = 5;

int floodControl = -1; // pipe to the card process: 1 floods, 0 stops

void Flood(bool on) {
    const char c = on ? '1' : '0';
    (void)!write(floodControl, &c, 1);
    // Let the card switch before the clock starts.
    usleep(20000);
}

struct Figures {
    double perSecond;
    double cpuPerReport; // seconds
};

double CpuSeconds() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Times `read` called kReports times; false when a read failed.
template <class Read> bool Measure(Read read, Figures &out) {
    const auto wall0 = std::chrono::steady_clock::now();
    const double cpu0 = CpuSeconds();
    for (int i = 0; i < kReports; ++i)
        if (!read())
            return false;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    out = {kReports / wall, (CpuSeconds() - cpu0) / kReports};
    return true;
}

bool ReadHidapi(const std::string &path, Figures &out) {
    hid_device *dev = hid_open_path(path.c_str());
    if (dev == nullptr) {
        std::fprintf(stderr, "hid_open_path(%s) failed\n", path.c_str());
        return false;
    }
    unsigned char buf[64];
    Flood(true);
    const bool ok =
        Measure([&] { return hid_read_timeout(dev, buf, sizeof buf, 2000) == 16; }, out);
    Flood(false);
    hid_close(dev);
    return ok;
}

bool ReadHidcard(Figures &out) {
    if (hidcard_open(0) != 0) {
        std::fprintf(stderr, "hidcard_open: %s\n", hidcard_last_error());
        return false;
    }
    std::uint8_t buf[16];
    Flood(true);
    const bool ok = Measure([&] { return hidcard_recv_raw(0, buf) == 0; }, out);
    Flood(false);
    if (!ok)
        std::fprintf(stderr, "hidcard_recv_raw: %s\n", hidcard_last_error());
    hidcard_close(0);
    return ok;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main() {
    unsetenv("HIDCARD_SIM_DIR");
    int control[2];
    if (pipe(control) != 0)
        return 1;
    const pid_t card = fork();
    if (card == 0) {
        // The card: floods status reports while told to, until the pipe ends.
        close(control[1]);
        hidcardsim::UhidTransport cards;
        cards.AddCard(0);
        char c;
        while (read(control[0], &c, 1) == 1)
            cards.SetFault(0, hidcardsim::Fault::Flood, c == '1');
        _exit(0);
    }
    close(control[0]);
    floodControl = control[1];
    const std::string path = vmtest::FindHidraw(0);
    int status = 1;
    if (path.empty()) {
        std::fprintf(stderr, "the flooding card got no hidraw node\n");
    } else if (hid_init() == 0 && hidcard_init() == 0) {
        std::vector<double> rate[2], cpu[2];
        bool ok = true;
        for (int round = 0; round < kRounds && ok; ++round) {
            Figures a, b;
            ok = round % 2 == 0 ? ReadHidapi(path, a) && ReadHidcard(b)
                                : ReadHidcard(b) && ReadHidapi(path, a);
            rate[0].push_back(a.perSecond);
            cpu[0].push_back(a.cpuPerReport);
            rate[1].push_back(b.perSecond);
            cpu[1].push_back(b.cpuPerReport);
        }
        if (ok) {
            std::printf("VM-PEER reports per second, hidcard_recv_raw / hid_read_timeout: %.2f\n",
                        Median(rate[1]) / Median(rate[0]));
            std::printf("VM-PEER CPU time per report, hidcard_recv_raw / hid_read_timeout: %.2f\n",
                        Median(cpu[1]) / Median(cpu[0]));
            std::fprintf(stderr, "(emulated clock: hidapi %.0f/s, hidcard %.0f/s)\n",
                         Median(rate[0]), Median(rate[1]));
            status = 0;
        }
        hidcard_exit();
        hid_exit();
    }
    close(floodControl);
    waitpid(card, nullptr, 0);
    return status;
}
