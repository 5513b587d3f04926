// An emulated card for the benchmarks, on the socket bus: it answers each
// query at once and sends status reports when told to, on a period, or as
// fast as the sockets take them.  Library and bare loops talk to the same
// device, so a figure and its limit differ only in what reads the socket.
#pragma once

#include "common/wake_fd.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <poll.h>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// A private socket directory, removed with everything in it at the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &Path() const { return path_; }

  private:
    std::string path_;
};

class BenchDevice {
  public:
    static constexpr int kMaxCards = 4;

    // Serves cards 0..cards-1 in dir (which must exist).
    BenchDevice(const std::string &dir, int cards);
    ~BenchDevice();
    BenchDevice(const BenchDevice &) = delete;
    BenchDevice &operator=(const BenchDevice &) = delete;

    // The socket path of a card, as the library finds it.
    std::string Path(int card) const { return PathIn(dir_, card); }
    static std::string PathIn(const std::string &dir, int card);

    // Every card sends a status report every period (zero: none).
    void SetPeriod(std::chrono::microseconds period);
    // writers threads send status reports to every connection of card as fast
    // as they go in; a full connection misses them, as on the real bus.
    void StartFlood(int card, int writers);
    void StopFlood();
    // Sends one status report to every connection of card now.
    void SendStatus(int card);

    // Packets received from the library (output reports) so far.
    std::uint64_t Received(int card) const;
    // Waits (bounded) until Received(card) >= count.
    bool WaitReceived(int card, std::uint64_t count, std::chrono::milliseconds timeout) const;
    // Status reports that went into some connection's queue, and sends that
    // found a connection full, since the start.
    std::uint64_t Delivered(int card) const;
    std::uint64_t Missed(int card) const;
    // Connections accepted and still open.
    int Connections(int card) const;
    bool WaitConnections(int card, int count, std::chrono::milliseconds timeout) const;

  private:
    struct Card {
        int listenFd = -1;
        std::vector<int> conns; // guarded by connsLock
        std::atomic<std::uint64_t> received{0};
        std::atomic<std::uint64_t> delivered{0};
        std::atomic<std::uint64_t> missed{0};
    };

    void Serve();
    void Accept(int card);
    bool Answer(int card, int fd); // false when the peer is gone
    void SendToAll(int card, const std::uint8_t *report);
    void Flood(int card);

    std::string dir_;
    int cards_;
    Card card_[kMaxCards];
    // Senders take it shared, so flood writers run side by side; accepting
    // and dropping connections take it exclusively.
    mutable std::shared_mutex connsLock_;
    hidcard_common::WakeFd wake_;
    std::atomic<bool> stop_{false};
    std::atomic<long long> periodUs_{0};
    std::atomic<bool> flooding_{false};
    std::vector<std::thread> flooders_;
    std::vector<pollfd> pollFds_; // the server's, each round
    std::vector<int> pollOwner_;  // card of each of pollFds_, -1 for wake_
    std::thread server_;
};

// Connects one SOCK_SEQPACKET socket to path (close-on-exec); -1 on failure.
int ConnectSeqpacket(const std::string &path);

} // namespace bench
