// watch_cards_cxx: watch_cards through the C++ API <hidcard/hidcard.hpp>:
// every present card in one thread with epoll, each change of a card's
// inputs printed with the time the library read it.
//
//     watch_cards_cxx
//
// Prints the lines watch_cards prints.  Runs until Ctrl-C or SIGTERM
// (status 0), or until every card failed (status 1).
//
// Build against an installed hidcard:
//     c++ -std=c++17 watch_cards.cpp $(pkg-config --cflags --libs hidcard) -o watch_cards_cxx
#include <hidcard/hidcard.hpp>

#include <array>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <variant>

namespace {

constexpr int kCards = 4;
constexpr std::uint32_t kSignals = kCards;

// A descriptor closed when it goes.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

void Print(int card, const hidcard::Event &e, const hidcard::Status &s) {
    const long long ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(e.time.time_since_epoch()).count();
    std::printf("card %d at %lld.%09lld (#%llu): digital", card, ns / 1000000000, ns % 1000000000,
                static_cast<unsigned long long>(e.sequence));
    for (int i = 0; i < 5; ++i)
        std::printf(" %d", (s.digitalIn >> i) & 1);
    std::printf(" | analog %u %u | counters", unsigned{s.analogIn[0]}, unsigned{s.analogIn[1]});
    for (auto counter : s.counter)
        std::printf(" %u", unsigned{counter});
    std::printf("\n");
    std::fflush(stdout);
}

// One watched card and the inputs it showed last.
struct Watched {
    hidcard::Card card;
    std::optional<hidcard::Report> last;

    // Takes every queued event (throws once the card failed).
    void Drain() {
        while (auto e = card.recv_event()) {
            if (e->lost > 0)
                std::printf("card %d: %u reports lost\n", card.number(), e->lost);
            if (e->type != HIDCARD_REPORT_STATUS || (last && *last == e->report))
                continue;
            last = e->report;
            Print(card.number(), *e, std::get<hidcard::Status>(hidcard::decode(*e)));
        }
    }
};

} // namespace

int main() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    Fd sig(signalfd(-1, &stop, SFD_CLOEXEC));
    Fd ep(epoll_create1(EPOLL_CLOEXEC));
    if (sig.fd < 0 || ep.fd < 0) {
        std::perror("watch_cards_cxx");
        return 1;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = kSignals;
    epoll_ctl(ep.fd, EPOLL_CTL_ADD, sig.fd, &ev);

    std::map<int, Watched> cards;
    for (int number = 0; number < kCards; ++number) {
        try {
            if (!hidcard::present(number))
                continue;
            Watched w{hidcard::Card(number), std::nullopt};
            ev.data.u32 = static_cast<std::uint32_t>(number);
            epoll_ctl(ep.fd, EPOLL_CTL_ADD, w.card.fd(), &ev);
            cards.emplace(number, std::move(w));
            std::printf("watching card %d\n", number);
        } catch (const hidcard::Error &e) {
            std::cerr << "card " << number << ": " << e.what() << "\n";
        }
    }
    std::fflush(stdout);
    if (cards.empty()) {
        std::cerr << "watch_cards_cxx: no card to watch\n";
        return 1;
    }

    while (!cards.empty()) {
        std::array<epoll_event, kCards + 1> ready;
        const int n = epoll_wait(ep.fd, ready.data(), ready.size(), -1);
        for (int i = 0; i < n; ++i) {
            const std::uint32_t what = ready[i].data.u32;
            if (what == kSignals)
                return 0; // the cards close as they go
            auto it = cards.find(static_cast<int>(what));
            if (it == cards.end())
                continue;
            try {
                it->second.Drain();
            } catch (const hidcard::Error &e) {
                std::cerr << "card " << it->first << ": " << e.what() << "\n";
                epoll_ctl(ep.fd, EPOLL_CTL_DEL, it->second.card.fd(), nullptr);
                cards.erase(it);
            }
        }
    }
    return 1;
}
