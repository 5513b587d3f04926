#include "hidcardsim/sim_bus.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <tuple>
#include <unistd.h>

namespace hidcardsim {

namespace {

// Longest packet kept whole; a longer one is recorded cut to this size.
constexpr std::size_t kMaxPacket = 1024;
// Packets read from one connection per loop turn, so one busy peer cannot
// starve the others.
constexpr int kReadsPerTurn = 64;
constexpr int kBacklog = 64;
// Bound of a drain by an API call, in turns of kReadsPerTurn packets.
constexpr int kDrainTurns = 64;

std::system_error SystemError(const std::string &what) {
    return std::system_error(errno, std::generic_category(), what);
}

std::string SocketName(int card) {
    char name[32];
    std::snprintf(name, sizeof name, "0003:10CF:55F%X.%04X", card, card + 1);
    return name;
}

} // namespace

struct SimBus::Card {
    struct Conn {
        int fd;
        bool readShut;         // shut down for refuse-writes: never polled for input
        bool peerGone = false; // a send failed: read what it left, then drop it
    };

    Card(int n, TimePoint now) : number(n), model(now) {}

    int number;
    CardModel model;
    bool plugged = false;
    int listenFd = -1;
    std::vector<Conn> conns;
    std::vector<std::uint8_t> rxBytes; // every packet received, back to back
    std::vector<std::size_t> rxEnds;   // end offset of each packet in rxBytes
    std::size_t sent = 0;
    long disconnectAfter = -1;
};

// The model's reports go to every connection of its card.
class SimBus::Fanout final : public ReportSink {
  public:
    Fanout(SimBus &bus, Card &card) : bus_(bus), card_(card) {}
    void Send(const std::uint8_t *data, std::size_t len) override { bus_.Emit(card_, data, len); }

  private:
    SimBus &bus_;
    Card &card_;
};

SimBus::SimBus(std::string dir) : dir_(std::move(dir)) {
    struct stat st;
    if (stat(dir_.c_str(), &st) != 0)
        throw SystemError("sim bus directory " + dir_);
    if (!S_ISDIR(st.st_mode))
        throw std::invalid_argument("sim bus directory " + dir_ + " is not a directory");
    server_.Start([this] { Run(); });
}

SimBus::~SimBus() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
        server_.Wake();
    }
    server_.Join();
    for (auto &c : cards_)
        if (c)
            UnplugLocked(*c);
}

std::string SimBus::Path(int card) const {
    return dir_ + "/" + SocketName(card);
}

SimBus::Card &SimBus::Get(int card) {
    if (card < 0 || card >= kMaxCards || !cards_[card])
        throw std::invalid_argument("card " + std::to_string(card) + " is not emulated");
    return *cards_[card];
}

void SimBus::WaitPollCycle(std::unique_lock<std::mutex> &lock) {
    if (server_.OnThread())
        return;
    // A poll in progress holds the closed sockets alive; once it has returned
    // the peers see them closed.
    const auto start = cycles_;
    server_.Wake();
    changed_.wait(lock, [&] { return cycles_ != start || stop_; });
}

void SimBus::OpenListener(Card &c) {
    const std::string path = Path(c.number);
    // Bound under a hidden name and renamed into place once listening, so a
    // scan never finds a socket that refuses connections.
    const std::string hidden = dir_ + "/." + SocketName(c.number);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (hidden.size() >= sizeof addr.sun_path)
        throw std::invalid_argument("socket path too long: " + path);
    std::memcpy(addr.sun_path, hidden.c_str(), hidden.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        throw SystemError("socket for card " + std::to_string(c.number));
    unlink(hidden.c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(fd, kBacklog) != 0 || rename(hidden.c_str(), path.c_str()) != 0) {
        const auto error =
            SystemError("cannot serve card " + std::to_string(c.number) + " at " + path);
        unlink(hidden.c_str());
        close(fd);
        throw error;
    }
    c.listenFd = fd;
    c.plugged = true;
}

void SimBus::CloseAll(Card &c) {
    close(c.listenFd);
    c.listenFd = -1;
    for (const auto &conn : c.conns)
        close(conn.fd);
    c.conns.clear();
    ++epoch_;
    changed_.notify_all();
}

void SimBus::UnplugLocked(Card &c) {
    if (!c.plugged)
        return;
    c.plugged = false;
    unlink(Path(c.number).c_str());
    CloseAll(c);
    server_.Wake();
}

void SimBus::DropConnection(Card &c, std::size_t i) {
    close(c.conns[i].fd);
    c.conns.erase(c.conns.begin() + static_cast<std::ptrdiff_t>(i));
    ++epoch_;
    changed_.notify_all();
}

void SimBus::Emit(Card &c, const std::uint8_t *data, std::size_t len) {
    if (!c.plugged)
        return;
    for (auto &conn : c.conns) {
        if (conn.peerGone)
            continue;
        ssize_t r;
        do
            r = send(conn.fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
        while (r < 0 && errno == EINTR);
        // A full queue misses this report.  A peer that is gone may have left
        // packets not read yet: the read side drops the connection once it has
        // read them.
        if (r < 0 && (errno == EPIPE || errno == ECONNRESET))
            conn.peerGone = true;
    }
    ++c.sent;
    changed_.notify_all();
    if (c.disconnectAfter > 0 && --c.disconnectAfter == 0) {
        c.disconnectAfter = -1;
        UnplugLocked(c);
    }
}

void SimBus::Accept(Card &c) {
    for (;;) {
        const int fd = accept4(c.listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return; // EAGAIN, or out of descriptors: try again next turn
        }
        const bool refuse = c.model.HasFault(Fault::RefuseWrites);
        if (refuse)
            shutdown(fd, SHUT_RD);
        c.conns.push_back({fd, refuse});
        changed_.notify_all();
    }
}

bool SimBus::ReadConnection(Card &c, int fd, TimePoint now) {
    std::uint8_t buf[kMaxPacket];
    for (int turn = 0; turn < kReadsPerTurn; ++turn) {
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC);
        // A peer that closed with reports of ours unread leaves ECONNRESET
        // pending, reported once before the packets it sent: read on to them.
        if (n < 0 && (errno == EINTR || errno == ECONNRESET))
            continue;
        if (n < 0)
            return false; // EAGAIN: all read
        if (n == 0) {
            const auto it = std::find_if(c.conns.begin(), c.conns.end(),
                                         [fd](const Card::Conn &k) { return k.fd == fd; });
            if (it != c.conns.end())
                DropConnection(c, static_cast<std::size_t>(it - c.conns.begin()));
            return false;
        }
        const std::size_t len = std::min(static_cast<std::size_t>(n), sizeof buf);
        c.rxBytes.insert(c.rxBytes.end(), buf, buf + len);
        c.rxEnds.push_back(c.rxBytes.size());
        if (hook_)
            hook_(c.number, buf, len);
        c.model.OnOutputReport(buf, static_cast<std::size_t>(n), now);
        changed_.notify_all();
    }
    return true;
}

void SimBus::DrainLocked(Card &c) {
    if (!c.plugged)
        return;
    const auto before = std::tuple(c.conns.size(), c.rxEnds.size(), epoch_);
    Accept(c);
    if (!c.model.HasFault(Fault::Stall)) {
        const TimePoint now = Clock::now();
        for (std::size_t i = 0; i < c.conns.size();) {
            const Card::Conn conn = c.conns[i];
            const std::size_t count = c.conns.size();
            for (int turn = 0; !conn.readShut && turn < kDrainTurns; ++turn)
                if (!ReadConnection(c, conn.fd, now))
                    break;
            if (c.conns.size() == count)
                ++i; // else it was dropped and the next one took its place
        }
    }
    // New connections for the server to watch, answers to what was read.
    if (before != std::tuple(c.conns.size(), c.rxEnds.size(), epoch_))
        server_.Wake();
}

void SimBus::Run() {
    enum : int { kWake = -1, kListener = -2 };
    struct Source {
        Card *card;
        int kind; // kWake, kListener, or the connection's descriptor
    };
    std::vector<pollfd> fds;
    std::vector<Source> sources;
    std::unique_lock lock(mu_);
    while (!stop_) {
        TimePoint now = Clock::now();
        TimePoint next = TimePoint::max();
        fds.clear();
        sources.clear();
        fds.push_back({server_.WakeFd(), POLLIN, 0});
        sources.push_back({nullptr, kWake});
        for (auto &slot : cards_) {
            if (!slot || !slot->plugged)
                continue;
            Card &c = *slot;
            Fanout sink(*this, c);
            c.model.Poll(now, sink);
            if (!c.plugged)
                continue; // unplugged by disconnect-after
            next = std::min(next, c.model.NextDeadline());
            fds.push_back({c.listenFd, POLLIN, 0});
            sources.push_back({&c, kListener});
            const bool stalled = c.model.HasFault(Fault::Stall);
            for (const auto &conn : c.conns) {
                // Hang-ups are reported even with no events asked for.
                const short events = stalled || conn.readShut ? 0 : POLLIN;
                fds.push_back({conn.fd, events, 0});
                sources.push_back({&c, conn.fd});
            }
        }
        timespec timeout{};
        timespec *wait = nullptr;
        if (next != TimePoint::max()) {
            const auto ns = std::max<long long>(
                0, std::chrono::duration_cast<std::chrono::nanoseconds>(next - now).count());
            timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
            timeout.tv_nsec = static_cast<long>(ns % 1000000000);
            wait = &timeout;
        }
        const auto epoch = epoch_;
        lock.unlock();
        const int ready = ppoll(fds.data(), fds.size(), wait, nullptr);
        lock.lock();
        ++cycles_;
        changed_.notify_all();
        server_.ClearWakes();
        if (ready <= 0 || epoch != epoch_)
            continue; // descriptors closed meanwhile: their results mean nothing
        now = Clock::now();
        for (std::size_t i = 1; i < fds.size() && epoch == epoch_; ++i) {
            const short ev = fds[i].revents;
            const Source &s = sources[i];
            if (ev == 0)
                continue;
            if (s.kind == kListener) {
                Accept(*s.card);
            } else if (ev & POLLIN) {
                ReadConnection(*s.card, s.kind, now);
            } else if (ev & (POLLHUP | POLLERR)) {
                auto &conns = s.card->conns;
                const auto it = std::find_if(conns.begin(), conns.end(),
                                             [&](const Card::Conn &k) { return k.fd == s.kind; });
                if (it != conns.end())
                    DropConnection(*s.card, static_cast<std::size_t>(it - conns.begin()));
            }
        }
    }
}

void SimBus::AddCard(int card) {
    if (card < 0 || card >= kMaxCards)
        throw std::invalid_argument("card " + std::to_string(card) + " is out of range 0..3");
    std::lock_guard lock(mu_);
    if (cards_[card])
        return;
    auto c = std::make_unique<Card>(card, Clock::now());
    OpenListener(*c);
    cards_[card] = std::move(c);
    server_.Wake();
}

void SimBus::Unplug(int card) {
    std::unique_lock lock(mu_);
    UnplugLocked(Get(card));
    WaitPollCycle(lock);
}

void SimBus::Plug(int card) {
    std::lock_guard lock(mu_);
    Card &c = Get(card);
    if (c.plugged)
        return;
    OpenListener(c);
    c.model.PowerOn(Clock::now());
    server_.Wake();
}

bool SimBus::Plugged(int card) {
    std::lock_guard lock(mu_);
    return Get(card).plugged;
}

// Changes to a card's model: under the lock, then the server thread looks at
// its deadlines again.
void SimBus::ModelCall(int card, ModelFn call) {
    std::lock_guard lock(mu_);
    call(Get(card).model);
    server_.Wake();
}

void SimBus::InjectReport(int card, const std::uint8_t *data, std::size_t len) {
    if (len < 1 || len > 64)
        throw std::invalid_argument("an injected report is 1..64 bytes, not " +
                                    std::to_string(len));
    std::unique_lock lock(mu_);
    Card &c = Get(card);
    const bool plugged = c.plugged;
    Emit(c, data, len);
    if (plugged && !c.plugged)
        WaitPollCycle(lock); // unplugged by disconnect-after
}

void SimBus::SetFault(int card, Fault f, bool on) {
    std::unique_lock lock(mu_);
    Card &c = Get(card);
    c.model.SetFault(f, on);
    if (f == Fault::RefuseWrites && on) {
        for (auto &conn : c.conns) {
            shutdown(conn.fd, SHUT_RD);
            conn.readShut = true;
        }
    }
    if (f == Fault::RefuseWrites || f == Fault::Stall) {
        // A poll in progress may still report input on these connections:
        // its results are void, and the fault holds once this returns.
        ++epoch_;
        WaitPollCycle(lock);
    } else {
        server_.Wake();
    }
}

bool SimBus::HasFault(int card, Fault f) {
    std::lock_guard lock(mu_);
    return Get(card).model.HasFault(f);
}

void SimBus::DisconnectAfter(int card, int reports) {
    std::unique_lock lock(mu_);
    Card &c = Get(card);
    c.disconnectAfter = reports > 0 ? reports : -1;
    if (reports == 0) {
        UnplugLocked(c);
        WaitPollCycle(lock);
    }
}

std::vector<std::vector<std::uint8_t>> SimBus::Received(int card) {
    std::lock_guard lock(mu_);
    Card &c = Get(card);
    DrainLocked(c);
    std::vector<std::vector<std::uint8_t>> out;
    out.reserve(c.rxEnds.size());
    std::size_t begin = 0;
    for (const std::size_t end : c.rxEnds) {
        out.emplace_back(c.rxBytes.begin() + static_cast<std::ptrdiff_t>(begin),
                         c.rxBytes.begin() + static_cast<std::ptrdiff_t>(end));
        begin = end;
    }
    return out;
}

void SimBus::ClearReceived(int card) {
    std::lock_guard lock(mu_);
    Card &c = Get(card);
    c.rxBytes.clear();
    c.rxEnds.clear();
}

template <class Pred> bool SimBus::WaitFor(std::chrono::milliseconds timeout, Pred pred) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, pred);
}

bool SimBus::WaitReceived(int card, std::size_t count, std::chrono::milliseconds timeout) {
    return WaitFor(timeout, [&] {
        Card &c = Get(card);
        DrainLocked(c);
        return c.rxEnds.size() >= count;
    });
}

std::size_t SimBus::InputReportsSent(int card) {
    std::lock_guard lock(mu_);
    return Get(card).sent;
}

bool SimBus::WaitInputReportsSent(int card, std::size_t n, std::chrono::milliseconds timeout) {
    return WaitFor(timeout, [&] { return Get(card).sent >= n; });
}

std::size_t SimBus::Connections(int card) {
    std::lock_guard lock(mu_);
    Card &c = Get(card);
    DrainLocked(c);
    return c.conns.size();
}

bool SimBus::WaitConnections(int card, std::size_t n, std::chrono::milliseconds timeout) {
    return WaitFor(timeout, [&] {
        Card &c = Get(card);
        DrainLocked(c);
        return c.conns.size() == n;
    });
}

CardState SimBus::State(int card) {
    std::lock_guard lock(mu_);
    Card &c = Get(card);
    DrainLocked(c);
    return c.model.State();
}

hidcard::Config1 SimBus::Config(int card) {
    return State(card).config;
}
hidcard::OutputLevels SimBus::Outputs(int card) {
    return State(card).outputs;
}
std::array<std::uint16_t, 5> SimBus::Debounce(int card) {
    return State(card).debounce;
}
std::array<std::uint16_t, 5> SimBus::Counters(int card) {
    return State(card).counters;
}

void SimBus::SetReceiveHook(ReceiveHook hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
}

} // namespace hidcardsim
