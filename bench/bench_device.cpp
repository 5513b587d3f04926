/*
 * Emulates cards on Unix seqpacket sockets: one server thread accepts connections, answers queries
 * and sends periodic status reports, while flood threads and direct callers send over the same
 * connections. The connection lists are the main shared state. While the server runs, only it
 * changes them, under the exclusive lock, and senders hold the shared lock. A new period or a stop
 * is stored in an atomic first and then signalled through wake_, which ends the server's ppoll so
 * that it sees the new value.
 */
#include "bench/bench_device.h"

#include "hidcard/protocol.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <shared_mutex>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace bench {

namespace {

// Takes the reason from errno, so errno must still hold the failure, or be set by hand, when this
// is called.
[[noreturn]] void Fail(const std::string &what) {
    throw std::runtime_error(what + ": " + strerror(errno));
}

sockaddr_un Address(const std::string &path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating NUL must fit too: with the 108 bytes of sun_path on Linux, the longest path
    // is 107 characters.
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        Fail("socket path " + path);
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

long long NowUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

// The device's answer to a query, or nothing for any other output report.
bool AnswerFor(std::uint8_t command, hidcard::InputReport &answer) {
    switch (command) {
    case hidcard::CMD_QUERY_CONFIG1:
        answer = hidcard::EncodeConfig1Answer({0, 0, 10, 100});
        return true;
    case hidcard::CMD_QUERY_OUTPUT:
        answer = hidcard::EncodeOutputAnswer({});
        return true;
    case hidcard::CMD_QUERY_COUNTER_DEBOUNCE: {
        const std::uint16_t debounce[hidcard::kCounters] = {1, 1, 1, 1, 1};
        answer = hidcard::EncodeDebounceAnswer(debounce);
        return true;
    }
    default:
        return false;
    }
}

// A card at rest sends the same status over and over.
const hidcard::InputReport kStatus = [] {
    StatusBlock s{};
    s.type = 1;
    return hidcard::EncodeStatus(s);
}();

} // namespace

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hidcard-bench.XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable string.
    if (!mkdtemp(tmpl.data()))
        Fail("mkdtemp " + tmpl);
    path_ = tmpl;
}

TempDir::~TempDir() {
    // Takes the error of a failed removal, which would otherwise be thrown out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

int ConnectSeqpacket(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un addr = Address(path);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        // close() may overwrite errno, and the caller should see why connect failed.
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

BenchDevice::BenchDevice(const std::string &dir, int cards) : dir_(dir), cards_(cards) {
    if (cards < 1 || cards > kMaxCards)
        throw std::invalid_argument("BenchDevice serves 1..4 cards");
    if (const int err = wake_.Open()) {
        errno = err;
        Fail("eventfd");
    }
    for (int c = 0; c < cards_; ++c) {
        Card &card = card_[c];
        // With 8 connections on each of 4 cards, a round polls 1 + 4 * (1 + 8) = 37 descriptors,
        // within the 64 reserved below. A ninth connection makes this list grow while the server
        // runs.
        card.conns.reserve(8);
        card.listenFd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (card.listenFd < 0)
            Fail("socket");
        sockaddr_un addr = Address(Path(c));
        if (bind(card.listenFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0)
            Fail("bind " + Path(c));
        if (listen(card.listenFd, 16) < 0)
            Fail("listen " + Path(c));
    }
    // Reserved here, so the server allocates nothing once it runs.
    pollFds_.reserve(64);
    pollOwner_.reserve(64);
    // Started last, because the thread uses the listeners, wake_ and the poll lists at once.
    server_ = std::thread([this] { Serve(); });
}

BenchDevice::~BenchDevice() {
    // The writers end first. stop_ is set before the signal, so the woken server finds it true,
    // and the descriptors are closed only after the join, when neither server nor writers can
    // still use them.
    StopFlood();
    stop_ = true;
    wake_.Signal();
    server_.join();
    for (int c = 0; c < cards_; ++c) {
        for (int fd : card_[c].conns)
            close(fd);
        close(card_[c].listenFd);
        unlink(Path(c).c_str());
    }
}

std::string BenchDevice::PathIn(const std::string &dir, int card) {
    return dir + "/" + hidcard::SimDeviceName(static_cast<std::uint32_t>(card), 1);
}

void BenchDevice::SetPeriod(std::chrono::microseconds period) {
    periodUs_ = period.count();
    wake_.Signal();
}

void BenchDevice::StartFlood(int card, int writers) {
    StopFlood();
    // Must be true before the threads start, or they could see false and return at once.
    flooding_ = true;
    for (int i = 0; i < writers; ++i)
        flooders_.emplace_back([this, card] { Flood(card); });
}

void BenchDevice::StopFlood() {
    flooding_ = false;
    for (auto &t : flooders_)
        t.join();
    flooders_.clear();
}

void BenchDevice::SendStatus(int card) {
    std::shared_lock lock(connsLock_);
    SendToAll(card, kStatus.data());
}

// The caller holds connsLock_, shared at least. A send never blocks: a full queue counts as
// missed, and so does a closed peer, which MSG_NOSIGNAL turns into an error instead of SIGPIPE.
// With two connections and one full, delivered and missed each rise by one.
void BenchDevice::SendToAll(int card, const std::uint8_t *report) {
    Card &c = card_[card];
    for (int fd : c.conns) {
        if (send(fd, report, hidcard::kInputReportSize, MSG_DONTWAIT | MSG_NOSIGNAL) ==
            static_cast<ssize_t>(hidcard::kInputReportSize))
            c.delivered.fetch_add(1, std::memory_order_relaxed);
        else
            c.missed.fetch_add(1, std::memory_order_relaxed);
    }
}

void BenchDevice::Flood(int card) {
    Card &c = card_[card];
    pollfd fds[16];
    while (flooding_.load(std::memory_order_relaxed)) {
        // Held for one batch and the sleep after it, then released, so that the server gets a
        // chance to add or drop connections.
        std::shared_lock lock(connsLock_);
        const std::uint64_t before = c.delivered.load(std::memory_order_relaxed);
        for (int i = 0; i < 64; ++i)
            SendToAll(card, kStatus.data());
        // The counter is shared by all senders to this card, so another writer's success also
        // keeps this one going.
        if (c.delivered.load(std::memory_order_relaxed) != before)
            continue;
        // Every queue is full: sleep until one has room (or 1 ms).
        nfds_t n = 0;
        for (int fd : c.conns)
            if (n < 16)
                fds[n++] = pollfd{fd, POLLOUT, 0};
        // With no connections n is 0 and this is a plain 1 ms sleep, which keeps the loop from
        // spinning.
        poll(fds, n, 1);
    }
}

void BenchDevice::Serve() {
    std::vector<pollfd> &fds = pollFds_;
    std::vector<int> &owner = pollOwner_;
    // When the next periodic status is due, on the NowUs() clock; 0 until a period is first seen.
    long long next = 0;
    while (!stop_.load()) {
        fds.clear();
        owner.clear();
        fds.push_back({wake_.Fd(), POLLIN, 0});
        owner.push_back(-1);
        {
            // Released before the sends below, because SendStatus takes the same lock itself and a
            // shared_mutex must not be locked twice by one thread.
            std::shared_lock lock(connsLock_);
            for (int c = 0; c < cards_; ++c) {
                fds.push_back({card_[c].listenFd, POLLIN, 0});
                owner.push_back(c);
                for (int fd : card_[c].conns) {
                    fds.push_back({fd, POLLIN, 0});
                    owner.push_back(c);
                }
            }
        }
        const long long period = periodUs_.load();
        timespec ts{};
        const timespec *tsp = nullptr;
        if (period > 0) {
            long long now = NowUs();
            // The second test handles a shortened period: if the next report is 900000 us away and
            // the period is now 1000, it moves to 1000 us from now.
            if (next == 0 || next - now > period)
                next = now + period;
            if (now >= next) {
                for (int c = 0; c < cards_; ++c)
                    SendStatus(c);
                next += period;
                // With a period of 1000, a report due at 5000 and now at 7500, one report goes out
                // and the next is due at 8500, not at 6000.
                if (next < now)
                    next = now + period; // fell behind: do not send bursts
                continue;
            }
            // Split for timespec: 1500000 us gives 1 s and 500000000 ns. Without a period tsp
            // stays null and ppoll waits until a descriptor is ready.
            long long wait = next - now;
            ts.tv_sec = wait / 1000000;
            ts.tv_nsec = (wait % 1000000) * 1000;
            tsp = &ts;
        }
        int ready = ppoll(fds.data(), fds.size(), tsp, nullptr);
        if (ready < 0 && errno != EINTR)
            Fail("ppoll");
        if (ready <= 0)
            continue;
        if (fds[0].revents)
            wake_.Drain();
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            const int c = owner[i];
            if (fds[i].fd == card_[c].listenFd) {
                Accept(c);
            } else if (!Answer(c, fds[i].fd)) {
                // Answer() has released its shared lock by now. Removing and closing under the
                // exclusive lock means no sender can hold this descriptor number after it is
                // closed and perhaps reused.
                std::unique_lock lock(connsLock_);
                auto &conns = card_[c].conns;
                for (size_t k = 0; k < conns.size(); ++k)
                    if (conns[k] == fds[i].fd) {
                        conns.erase(conns.begin() + static_cast<long>(k));
                        close(fds[i].fd);
                        break;
                    }
            }
        }
    }
}

void BenchDevice::Accept(int card) {
    for (;;) {
        // Takes all waiting connections. The listener is non-blocking, so the call fails once none
        // is left and ends the loop; a blocking one would stall the server here.
        int fd = accept4(card_[card].listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        std::unique_lock lock(connsLock_);
        card_[card].conns.push_back(fd);
    }
}

bool BenchDevice::Answer(int card, int fd) {
    std::uint8_t packet[64];
    for (;;) {
        ssize_t n = recv(fd, packet, sizeof packet, MSG_DONTWAIT);
        // Zero means that the peer closed its end; the caller then drops the connection.
        if (n == 0)
            return false;
        // An empty queue or an interrupted call keeps the connection, and ppoll reports it again
        // if data remains. Other errors drop it.
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        // Counted before the answer is sent, so WaitReceived() may return before the answer is
        // out.
        card_[card].received.fetch_add(1, std::memory_order_relaxed);
        hidcard::InputReport answer;
        if (n == static_cast<ssize_t>(hidcard::kWriteSize) && AnswerFor(packet[1], answer)) {
            std::shared_lock lock(connsLock_);
            // The answer goes to every connection of the card, not just the one that asked, so a
            // client may write on one and read on another. It also counts in delivered or missed.
            SendToAll(card, answer.data());
        }
    }
}

namespace {
template <typename Pred> bool WaitFor(Pred pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Tested before the deadline, so a condition that already holds succeeds even with a zero
    // timeout.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}
} // namespace

std::uint64_t BenchDevice::Received(int card) const {
    return card_[card].received.load();
}
std::uint64_t BenchDevice::Delivered(int card) const {
    return card_[card].delivered.load();
}
std::uint64_t BenchDevice::Missed(int card) const {
    return card_[card].missed.load();
}

int BenchDevice::Connections(int card) const {
    std::shared_lock lock(connsLock_);
    return static_cast<int>(card_[card].conns.size());
}

bool BenchDevice::WaitReceived(int card, std::uint64_t count,
                               std::chrono::milliseconds timeout) const {
    return WaitFor([&] { return Received(card) >= count; }, timeout);
}

// A client's connect() can return while its connection still waits in the listen queue, where
// reports do not reach it. Waiting here makes sure that the server has accepted it.
bool BenchDevice::WaitConnections(int card, int count, std::chrono::milliseconds timeout) const {
    return WaitFor([&] { return Connections(card) >= count; }, timeout);
}

} // namespace bench
