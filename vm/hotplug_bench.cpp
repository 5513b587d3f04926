// The arrival notice on the real HID stack: the time from asking the kernel
// to create a card's device (UHID_CREATE2) to the program's arrival notice
// (hidcard_hotplug_next returning it), against a bare loop on the kernel's
// uevent socket seeing the hidraw node's "add" in the same run, on its own
// thread.  The VM's clock is emulated, so only the ratio of the medians is
// printed.
#include "hidcard/hidcard.h"
#include "hidcardsim/uhid_transport.h"
#include "test_card.h"

#include <linux/netlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kRounds = 40;

long long NowNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

int OpenUevents() {
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = 1;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        return -1;
    return fd;
}

// Waits (up to 5 s) for a uevent "add" of a hidraw node: its time, or -1.
long long BareArrival(int fd) {
    char msg[8192];
    const long long end = NowNs() + 5000000000LL;
    while (NowNs() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        const ssize_t n = recv(fd, msg, sizeof msg - 1, 0);
        if (n <= 0)
            continue;
        msg[n] = '\0';
        if (strncmp(msg, "add@", 4) == 0 && strstr(msg, "/hidraw/hidraw") != nullptr)
            return NowNs();
    }
    return -1;
}

// Waits for the library's notice of card 0 of the kind: its time, or -1.
long long LibraryNotice(unsigned kind) {
    for (;;) {
        HidcardHotplug n{};
        n.size = sizeof n;
        if (hidcard_hotplug_next(&n, 5000) != 0)
            return -1;
        if (n.card == 0 && n.kind == kind)
            return NowNs();
    }
}

long long Median(std::vector<long long> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main() {
    unsetenv("HIDCARD_SIM_DIR");
    const int uevents = OpenUevents();
    if (uevents < 0 || hidcard_init() != 0 || hidcard_hotplug_open(0) != 0) {
        std::fprintf(stderr, "cannot watch: %s\n", hidcard_last_error());
        return 1;
    }
    std::vector<long long> bare, library;
    {
        hidcardsim::UhidTransport cards;
        for (int round = 0; round < kRounds; ++round) {
            long long bareAt = -1;
            const long long start = NowNs();
            std::thread watcher([&] { bareAt = BareArrival(uevents); });
            if (round == 0)
                cards.AddCard(0);
            else
                cards.Plug(0);
            const long long libraryAt = LibraryNotice(HIDCARD_ARRIVED);
            watcher.join();
            if (bareAt < 0 || libraryAt < 0) {
                std::fprintf(stderr, "round %d: no arrival seen\n", round);
                return 1;
            }
            bare.push_back(bareAt - start);
            library.push_back(libraryAt - start);
            cards.Unplug(0);
            if (LibraryNotice(HIDCARD_LEFT) < 0 || !vmtest::WaitHidrawGone(0)) {
                std::fprintf(stderr, "round %d: no departure seen\n", round);
                return 1;
            }
            // What the departure sent is no part of the next arrival.
            char drain[8192];
            while (recv(uevents, drain, sizeof drain, MSG_DONTWAIT) > 0) {
            }
        }
    }
    hidcard_exit();
    close(uevents);
    const double ratio = static_cast<double>(Median(library)) / static_cast<double>(Median(bare));
    std::printf("VM-PEER arrival notice after the kernel made the device, "
                "hidcard_hotplug_next / bare uevent loop: %.2f\n",
                ratio);
    std::fprintf(stderr, "(emulated clock: bare %lld us, hidcard %lld us, medians of %d)\n",
                 Median(bare) / 1000, Median(library) / 1000, kRounds);
    return 0;
}
