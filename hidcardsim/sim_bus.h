// The sim-bus server: emulated cards 0..3 served as SOCK_SEQPACKET sockets
// named 0003:10CF:55F<card>.<instance> in one directory, by one thread with a
// poll loop.  Each card's behaviour is a CardModel; this class is the socket
// shell around it and the in-process emulator of the tests, benchmarks and
// fuzzers.  Every member function may be called from any thread.
//
// Setup failures (a socket that cannot be made, a card number outside 0..3
// or not added) throw std::system_error or std::invalid_argument.
#pragma once

#include "hidcard/protocol.h"
#include "hidcardsim/card_model.h"
#include "hidcardsim/fault.h"
#include "hidcardsim/model_calls.h"
#include "hidcardsim/server_thread.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace hidcardsim {

// The inputs, settings and status pace of a card are set through
// ModelCalls (SetDigitalInput, SetAnalog, Pulse, SetConfig, SetOutputs,
// SetDebounce, SetStatusEvery).
class SimBus : public ModelCalls<SimBus> {
  public:
    using Fault = hidcardsim::Fault;
    static constexpr int kMaxCards = 4;

    explicit SimBus(std::string dir); // dir must exist; sockets are made inside
    ~SimBus();                        // stops the thread, removes its sockets
    SimBus(const SimBus &) = delete;
    SimBus &operator=(const SimBus &) = delete;

    const std::string &Dir() const { return dir_; }
    // The socket path of a card (whether plugged or not).
    std::string Path(int card) const;

    // Card 0..3 present (plugged) from now on, with its power-on state.
    void AddCard(int card);
    // Unplug: the name leaves the directory, the listener and every
    // connection are closed; when it returns, peers see end of file.
    void Unplug(int card);
    // Plug back in: a new listener under the same name, the card powered on
    // again (settings, outputs and counters back to power-on values).
    void Plug(int card);
    bool Plugged(int card);

    // Sent as is to every connection (any length 1..64); counts as an input
    // report sent.
    void InjectReport(int card, const std::uint8_t *data, std::size_t len);

    void SetFault(int card, Fault f, bool on);
    bool HasFault(int card, Fault f);
    // Unplug after N more input reports (0: at once; negative: cancel).
    void DisconnectAfter(int card, int reports);

    // The getters below (Received, Connections and the card's state) first
    // accept waiting connections and read whatever the card's peers have
    // queued (unless the card stalls), so they show the effect of every
    // packet sent before the call.

    // Every packet received from the card's connections, as received, in order.
    std::vector<std::vector<std::uint8_t>> Received(int card);
    void ClearReceived(int card);
    // Until Received(card).size() >= count; false on timeout.
    bool WaitReceived(int card, std::size_t count, std::chrono::milliseconds timeout);

    // Input reports the card emitted while plugged (each counted once,
    // however many connections got it); never goes back.
    std::size_t InputReportsSent(int card);
    bool WaitInputReportsSent(int card, std::size_t n, std::chrono::milliseconds timeout);

    // Connections accepted and still open.
    std::size_t Connections(int card);
    bool WaitConnections(int card, std::size_t n, std::chrono::milliseconds timeout);

    hidcard::Config1 Config(int card);
    hidcard::OutputLevels Outputs(int card);
    std::array<std::uint16_t, 5> Debounce(int card);
    std::array<std::uint16_t, 5> Counters(int card);
    CardState State(int card);

    // Called under the bus's lock for every packet received, before the card
    // applies it (for a report log).  Keep it short; it must not call SimBus.
    using ReceiveHook = std::function<void(int card, const std::uint8_t *data, std::size_t len)>;
    void SetReceiveHook(ReceiveHook hook);

  private:
    struct Card;
    class Fanout;

    Card &Get(int card); // requires mu_
    void Run();
    void WaitPollCycle(std::unique_lock<std::mutex> &lock);
    void OpenListener(Card &c);
    void CloseAll(Card &c);
    void UnplugLocked(Card &c);
    void DropConnection(Card &c, std::size_t i);
    void Emit(Card &c, const std::uint8_t *data, std::size_t len);
    void Accept(Card &c);
    bool ReadConnection(Card &c, int fd, TimePoint now); // true: more may be queued
    void DrainLocked(Card &c);
    friend class ModelCalls<SimBus>;
    void ModelCall(int card, ModelFn call);
    template <class Pred> bool WaitFor(std::chrono::milliseconds timeout, Pred pred);

    const std::string dir_;
    std::mutex mu_;
    std::condition_variable changed_;
    std::array<std::unique_ptr<Card>, kMaxCards> cards_;
    ReceiveHook hook_;
    ServerThread server_; // its wake-ups ask the thread to look at its state again
    bool stop_ = false;
    unsigned long long epoch_ = 0;  // bumped whenever a descriptor is closed
    unsigned long long cycles_ = 0; // poll calls returned
};

} // namespace hidcardsim
