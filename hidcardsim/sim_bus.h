// The sim-bus transport: each emulated card a SOCK_SEQPACKET socket named
// 0003:10CF:55F<card>.<instance> in one directory (the library finds it when
// HIDCARD_SIM_DIR names that directory).  Each connection gets every input
// report; every packet from any connection is one output report.  This is
// also the in-process emulator of the tests, benchmarks and fuzzers.
//
// Faults of the transport: RefuseWrites shuts down the reading side of every
// connection, from the moment the card sees it (a packet that a peer got in
// before that still counts); Stall stops reading the connections.
#pragma once

#include "hidcardsim/emulator.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace hidcardsim {

class SimBus final : public Emulator {
  public:
    // dir must exist; the sockets are made inside.  Throws std::system_error
    // or std::invalid_argument when it does not or is no directory.
    explicit SimBus(std::string dir);
    ~SimBus() override; // stops the server, removes its sockets

    const std::string &Dir() const { return dir_; }
    // The socket path of a card (whether plugged or not).
    std::string Path(int card) const;

    // Connections accepted and still open.
    std::size_t Connections(int card);
    bool WaitConnections(int card, std::size_t n, std::chrono::milliseconds timeout);

  private:
    struct Conn {
        int fd;
        bool readShut;         // shut down for refuse-writes: never polled for input
        bool peerGone = false; // a send failed: read what it left, then drop it
    };
    struct Socket {
        int listenFd = -1;
        std::vector<Conn> conns;
    };

    void Connect(int card) override;
    void Disconnect(int card) override;
    bool Send(int card, const std::uint8_t *data, std::size_t len) override;
    void Watch(int card, std::vector<pollfd> &fds) override;
    void Serve(int card, const pollfd &ready, TimePoint now) override;
    bool Drain(int card, TimePoint now) override;
    void FaultChanged(int card, Fault f, bool on) override;

    void Accept(int card, TimePoint now);
    void Refuse(int card, Conn &conn, TimePoint now);
    bool ReadConnection(int card, int fd, TimePoint now); // true: more may be queued
    // One packet read (n: its whole length; what exceeds the buffer is cut).
    void Take(int card, const std::uint8_t *buf, std::size_t n, TimePoint now);
    void Drop(int card, int fd);

    const std::string dir_;
    std::array<Socket, kMaxCards> sockets_;
    unsigned long long changes_ = 0; // connections accepted or dropped, packets read
};

} // namespace hidcardsim
