// The uhid transport of the emulator: each emulated card (0..3) a kernel HID
// device through /dev/uhid, so the library's hidraw bus, hidapi and every
// other HID program see it as a plugged-in card.  The card's behaviour is the
// same CardModel as on the sim bus; one thread with a poll loop serves every
// card.  Every member function may be called from any thread.
//
// What crosses: the model's input reports go out as UHID_INPUT2 events once
// the kernel has started the device; each write() on the card's hidraw node
// arrives as a UHID_OUTPUT event (9 bytes, report id 0 first) and goes to the
// model; unplug is UHID_DESTROY and plugging back a new UHID_CREATE2.  The
// kernel never blocks or refuses a hidraw write, so the RefuseWrites and
// Stall faults have no effect here.
#pragma once

#include "hidcardsim/card_model.h"
#include "hidcardsim/fault.h"
#include "hidcardsim/model_calls.h"
#include "hidcardsim/server_thread.h"
#include "hidcardsim/uhid_device.h"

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

class UhidTransport : public ModelCalls<UhidTransport> {
  public:
    static constexpr int kMaxCards = 4;

    // `node` is the uhid character device (normally /dev/uhid).  Throws
    // std::system_error when the server thread cannot be made.
    explicit UhidTransport(std::string node = kUhidNode);
    ~UhidTransport(); // every card is unplugged
    UhidTransport(const UhidTransport &) = delete;
    UhidTransport &operator=(const UhidTransport &) = delete;

    // Creates card 0..3 as a kernel device, powered on.  Throws
    // std::runtime_error with a one-line reason when the node cannot be
    // opened or the kernel refuses the device, std::invalid_argument for a
    // card number outside 0..3.
    void AddCard(int card);
    void Unplug(int card); // UHID_DESTROY: the kernel drops the device at once
    void Plug(int card);   // again, powered on anew
    bool Plugged(int card);

    void SetFault(int card, Fault f, bool on);
    // Unplug after N more input reports (0: at once; negative: cancel).
    void DisconnectAfter(int card, int reports);
    // Sent as is (1..64 bytes) to the kernel; counts as an input report sent.
    void InjectReport(int card, const std::uint8_t *data, std::size_t len);

    // Every UHID_OUTPUT received for the card, as received (report id first).
    std::vector<std::vector<std::uint8_t>> Received(int card);
    void ClearReceived(int card);
    bool WaitReceived(int card, std::size_t count, std::chrono::milliseconds timeout);
    // Input reports handed to the kernel while the card was started.
    std::size_t InputReportsSent(int card);
    bool WaitInputReportsSent(int card, std::size_t n, std::chrono::milliseconds timeout);
    // Whether some program has the card's device open (between the kernel's
    // UHID_OPEN and UHID_CLOSE).
    bool Opened(int card);
    bool WaitOpened(int card, bool opened, std::chrono::milliseconds timeout);
    CardState State(int card);

    // Called on the server thread for every output report, before the card
    // applies it (for a report log).  It must not call the transport.
    using ReceiveHook = std::function<void(int card, const std::uint8_t *data, std::size_t len)>;
    void SetReceiveHook(ReceiveHook hook);

  private:
    struct Card;
    class Sink;

    Card &Get(int card); // requires mu_
    void Run();
    void Drain(Card &c, TimePoint now);
    void Emit(Card &c, const std::uint8_t *data, std::size_t len);
    friend class ModelCalls<UhidTransport>;
    void ModelCall(int card, ModelFn call);
    template <class Pred> bool WaitFor(std::chrono::milliseconds timeout, Pred pred);

    const std::string node_;
    std::mutex mu_;
    std::condition_variable changed_;
    std::array<std::unique_ptr<Card>, kMaxCards> cards_;
    ReceiveHook hook_;
    ServerThread server_; // its wake-ups ask the thread to look at its state again
    bool stop_ = false;
};

} // namespace hidcardsim
