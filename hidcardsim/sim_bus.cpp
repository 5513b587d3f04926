#include "hidcardsim/sim_bus.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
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

// One packet from a connection: its length (the whole packet's, which may
// exceed the buffer), 0 at end of file, or -1 with none queued.
ssize_t RecvPacket(int fd, std::uint8_t (&buf)[kMaxPacket]) {
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC);
        // A peer that closed with reports of ours unread leaves ECONNRESET
        // pending, reported once before the packets it sent: read on to them.
        if (n >= 0 || (errno != EINTR && errno != ECONNRESET))
            return n;
    }
}

} // namespace

SimBus::SimBus(std::string dir) : dir_(std::move(dir)) {
    struct stat st;
    if (stat(dir_.c_str(), &st) != 0)
        throw SystemError("sim bus directory " + dir_);
    if (!S_ISDIR(st.st_mode))
        throw std::invalid_argument("sim bus directory " + dir_ + " is not a directory");
    Start();
}

SimBus::~SimBus() {
    Stop();
}

std::string SimBus::Path(int card) const {
    return dir_ + "/" +
           hidcard::SimDeviceName(static_cast<std::uint32_t>(card),
                                  static_cast<unsigned>(card + 1));
}

void SimBus::Connect(int card) {
    const std::string path = Path(card);
    // Bound under a hidden name and renamed into place once listening, so a
    // scan never finds a socket that refuses connections.
    const std::string hidden = dir_ + "/." + path.substr(dir_.size() + 1);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (hidden.size() >= sizeof addr.sun_path)
        throw std::invalid_argument("socket path too long: " + path);
    std::memcpy(addr.sun_path, hidden.c_str(), hidden.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        throw SystemError("socket for card " + std::to_string(card));
    unlink(hidden.c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(fd, kBacklog) != 0 || rename(hidden.c_str(), path.c_str()) != 0) {
        const auto error = SystemError("cannot serve card " + std::to_string(card) + " at " + path);
        unlink(hidden.c_str());
        close(fd);
        throw error;
    }
    sockets_[card].listenFd = fd;
}

void SimBus::Disconnect(int card) {
    Socket &s = sockets_[card];
    unlink(Path(card).c_str());
    close(s.listenFd);
    s.listenFd = -1;
    for (const Conn &conn : s.conns)
        close(conn.fd);
    s.conns.clear();
    DescriptorsChanged();
}

bool SimBus::Send(int card, const std::uint8_t *data, std::size_t len) {
    for (Conn &conn : sockets_[card].conns) {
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
    return true; // counted whether or not anyone is connected
}

void SimBus::Watch(int card, std::vector<pollfd> &fds) {
    const Socket &s = sockets_[card];
    if (s.listenFd < 0)
        return;
    fds.push_back({s.listenFd, POLLIN, 0});
    const bool stalled = HasFaultLocked(card, Fault::Stall);
    for (const Conn &conn : s.conns) {
        // Hang-ups are reported even with no events asked for.
        const short events = stalled || conn.readShut ? 0 : POLLIN;
        fds.push_back({conn.fd, events, 0});
    }
}

void SimBus::Serve(int card, const pollfd &ready, TimePoint now) {
    if (ready.fd == sockets_[card].listenFd)
        Accept(card, now);
    else if (ready.revents & POLLIN)
        ReadConnection(card, ready.fd, now);
    else if (ready.revents & (POLLHUP | POLLERR))
        Drop(card, ready.fd);
}

bool SimBus::Drain(int card, TimePoint now) {
    const auto before = changes_;
    Accept(card, now);
    if (!HasFaultLocked(card, Fault::Stall)) {
        const auto &conns = sockets_[card].conns;
        for (std::size_t i = 0; i < conns.size();) {
            const Conn conn = conns[i];
            const std::size_t count = conns.size();
            for (int turn = 0; !conn.readShut && turn < kDrainTurns; ++turn)
                if (!ReadConnection(card, conn.fd, now))
                    break;
            if (conns.size() == count)
                ++i; // else it was dropped and the next one took its place
        }
    }
    return changes_ != before;
}

void SimBus::FaultChanged(int card, Fault f, bool on) {
    if (f == Fault::RefuseWrites && on)
        for (Conn &conn : sockets_[card].conns)
            if (!conn.readShut)
                Refuse(card, conn, Clock::now());
    if (f == Fault::RefuseWrites || f == Fault::Stall)
        DescriptorsChanged(); // a poll in progress may still report input on them
}

void SimBus::Accept(int card, TimePoint now) {
    Socket &s = sockets_[card];
    for (;;) {
        const int fd = accept4(s.listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return; // EAGAIN, or out of descriptors: try again next turn
        }
        s.conns.push_back({fd, false});
        ++changes_;
        if (HasFaultLocked(card, Fault::RefuseWrites))
            Refuse(card, s.conns.back(), now);
        Changed();
    }
}

void SimBus::Refuse(int card, Conn &conn, TimePoint now) {
    shutdown(conn.fd, SHUT_RD);
    conn.readShut = true;
    // A peer may have sent packets before the shutdown (even before the
    // accept): its sends succeeded, so the card takes them.  Every later send
    // fails at once.
    std::uint8_t buf[kMaxPacket];
    for (int i = 0; i < kReadsPerTurn * kDrainTurns; ++i) {
        const ssize_t n = RecvPacket(conn.fd, buf);
        if (n <= 0)
            return; // all read: end of file once the queue is empty
        Take(card, buf, static_cast<std::size_t>(n), now);
    }
}

bool SimBus::ReadConnection(int card, int fd, TimePoint now) {
    std::uint8_t buf[kMaxPacket];
    for (int turn = 0; turn < kReadsPerTurn; ++turn) {
        const ssize_t n = RecvPacket(fd, buf);
        if (n < 0)
            return false; // EAGAIN: all read
        if (n == 0) {
            Drop(card, fd);
            return false;
        }
        Take(card, buf, static_cast<std::size_t>(n), now);
    }
    return true;
}

void SimBus::Take(int card, const std::uint8_t *buf, std::size_t n, TimePoint now) {
    Receive(card, buf, std::min(n, kMaxPacket), now);
    ++changes_;
}

void SimBus::Drop(int card, int fd) {
    auto &conns = sockets_[card].conns;
    const auto it =
        std::find_if(conns.begin(), conns.end(), [fd](const Conn &k) { return k.fd == fd; });
    if (it == conns.end())
        return;
    close(fd);
    conns.erase(it);
    ++changes_;
    DescriptorsChanged();
}

std::size_t SimBus::Connections(int card) {
    return Inspect(card, [&] { return sockets_[card].conns.size(); });
}

bool SimBus::WaitConnections(int card, std::size_t n, std::chrono::milliseconds timeout) {
    return WaitUntil(card, timeout, [&] { return sockets_[card].conns.size() == n; });
}

} // namespace hidcardsim
