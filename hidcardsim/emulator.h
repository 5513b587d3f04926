// The emulated cards 0..3, whichever transport carries them: each card's
// CardModel, what it received and sent, one lock over all of it, and one
// server thread that paces the models and serves the transport's
// descriptors with a poll loop.
//
// A transport derives from Emulator and implements the private virtual
// functions below (the transport's part: make a card present or absent,
// send one input report, the descriptors to poll and what to do when one is
// ready); it calls Start() at the end of its constructor and Stop() at the
// start of its destructor.  SimBus carries the cards on the sim bus's
// sockets (and is the in-process emulator of the tests, benchmarks and
// fuzzers), UhidTransport as kernel HID devices through /dev/uhid.
//
// Every public member may be called from any thread.  A card number outside
// 0..3, or of a card not added, throws std::invalid_argument; a transport
// that cannot make a card present throws std::system_error or
// std::runtime_error.
#pragma once

#include "common/wake_fd.h"
#include "hidcard/protocol.h"
#include "hidcardsim/card_model.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <poll.h>
#include <thread>
#include <vector>

namespace hidcardsim {

class Emulator {
  public:
    using Fault = hidcardsim::Fault;
    static constexpr int kMaxCards = 4;

    virtual ~Emulator();
    Emulator(const Emulator &) = delete;
    Emulator &operator=(const Emulator &) = delete;

    // Card 0..3 present (plugged) from now on, with its power-on state.
    void AddCard(int card);
    // The card goes away; when this returns, its peers see it gone.
    void Unplug(int card);
    // Back again, powered on afresh (settings, outputs and counters back to
    // their power-on values).
    void Plug(int card);
    bool Plugged(int card);

    // Inputs (digital ports 0..4, analog 0..1, counters 0..4).
    void SetDigitalInput(int card, int port, bool on);
    void SetDigitalInputs(int card, std::uint8_t bits);
    void SetAnalog(int card, int port, std::uint16_t value);
    void Pulse(int card, int counter, int n);
    // Several inputs at once: no status report shows half of the change.
    void ChangeInputs(int card, const InputChange &change);
    // Settings and outputs of the firmware as if set earlier, so that an open
    // reads back values a test can tell from the defaults.
    void SetConfig(int card, const hidcard::Config1 &config);
    void SetOutputs(int card, const hidcard::OutputLevels &outputs);
    void SetDebounce(int card, const std::array<std::uint16_t, 5> &debounce);
    // A status report every `period` regardless of the report intervals (for
    // benchmarks); zero returns to the intervals.
    void SetStatusEvery(int card, std::chrono::microseconds period);

    // The fault holds once this returns.
    void SetFault(int card, Fault f, bool on);
    bool HasFault(int card, Fault f);
    // Unplug after N more input reports (0: at once; negative: cancel).
    void DisconnectAfter(int card, int reports);
    // Sent as is (1..64 bytes); counts as an input report sent.
    void InjectReport(int card, const std::uint8_t *data, std::size_t len);

    // The getters below, other than InputReportsSent, first take in whatever
    // the card's peers have queued (unless the transport holds it back, as
    // the sim bus's Stall fault does), so they show the effect of every
    // output report sent before the call.

    // Every output report received, as received (report id first), in order.
    std::vector<std::vector<std::uint8_t>> Received(int card);
    void ClearReceived(int card);
    // Until Received(card).size() >= count; false on timeout.
    bool WaitReceived(int card, std::size_t count, std::chrono::milliseconds timeout);
    // Input reports that went out while the card was plugged (each counted
    // once, however many peers got it); never goes back.
    std::size_t InputReportsSent(int card);
    bool WaitInputReportsSent(int card, std::size_t n, std::chrono::milliseconds timeout);

    CardState State(int card);
    hidcard::Config1 Config(int card) { return State(card).config; }
    hidcard::OutputLevels Outputs(int card) { return State(card).outputs; }
    std::array<std::uint16_t, 5> Debounce(int card) { return State(card).debounce; }
    std::array<std::uint16_t, 5> Counters(int card) { return State(card).counters; }

    // Called on whichever thread takes an output report in, under the lock,
    // before the card applies it (for a report log).  Keep it short; it must
    // not call the emulator.
    using ReceiveHook = std::function<void(int card, const std::uint8_t *data, std::size_t len)>;
    void SetReceiveHook(ReceiveHook hook);

  protected:
    Emulator(); // throws std::system_error when the wake-up descriptor cannot be made
    // The server thread, which takes no signal (signals belong to the
    // program's own threads).  Stop also makes every card absent.
    void Start();
    void Stop();

    // For the transport, with the lock held.
    // One output report arrived for the card.
    void Receive(int card, const std::uint8_t *data, std::size_t len, TimePoint now);
    bool HasFaultLocked(int card, Fault f) const;
    // The transport's own state changed (a peer came or went): waiters look
    // again.
    void Changed() { changed_.notify_all(); }
    // A descriptor of the last Watch was closed or its events changed: the
    // poll in progress (if any) is void.
    void DescriptorsChanged();

    // f() with the lock held, once the card's peers' queued reports are in.
    template <class F> auto Inspect(int card, F f) {
        std::unique_lock lock(mu_);
        TakeIn(Get(card));
        return f();
    }
    // Until pred() holds (checked as Inspect does); false on timeout.
    template <class Pred> bool WaitUntil(int card, std::chrono::milliseconds timeout, Pred pred) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, timeout, [&] {
            TakeIn(Get(card));
            return pred();
        });
    }

  private:
    // ---- The transport's part; every call has the lock held. ----
    // Make the card present (AddCard, Plug); throw when that fails.
    virtual void Connect(int card) = 0;
    // Make it absent at once (Unplug, disconnect-after, Stop).
    virtual void Disconnect(int card) = 0;
    // Send one input report of a plugged card to its peers; false when it
    // cannot go out (it is not counted then).
    virtual bool Send(int card, const std::uint8_t *data, std::size_t len) = 0;
    // Add the card's descriptors to the server's poll (also while unplugged).
    virtual void Watch(int card, std::vector<pollfd> &fds) = 0;
    // One of them that the poll found ready.
    virtual void Serve(int card, const pollfd &ready, TimePoint now) = 0;
    // Take in what the card's peers have queued, from any thread; true when
    // the server must look at the card again.
    virtual bool Drain(int card, TimePoint now) = 0;
    // A fault was set or cleared (the model already has it); for a transport
    // with faults of its own.
    virtual void FaultChanged(int, Fault, bool) {}

    struct Card;
    Card &Get(int card); // requires mu_
    void Run();
    void Emit(Card &c, const std::uint8_t *data, std::size_t len);
    void UnplugLocked(Card &c);
    void TakeIn(Card &c);
    void WaitPollCycle(std::unique_lock<std::mutex> &lock);
    template <class F> void Change(int card, F f);

    std::mutex mu_;
    std::condition_variable changed_;
    std::array<std::unique_ptr<Card>, kMaxCards> cards_;
    ReceiveHook hook_;
    hidcard_common::WakeFd wake_; // asks the server to look at its state again
    std::thread server_;
    bool stop_ = false;
    unsigned long long epoch_ = 0;  // bumped by DescriptorsChanged
    unsigned long long cycles_ = 0; // poll calls returned
};

} // namespace hidcardsim
