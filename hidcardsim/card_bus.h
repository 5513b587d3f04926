// What the emulator's input commands, demo and report log need of a
// transport, whichever carries the cards: the sim bus (SimBus) or the
// kernel through uhid (UhidTransport).  CardBusOf<T> owns a T and forwards.
#pragma once

#include "hidcardsim/fault.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

namespace hidcardsim {

// Code that holds a CardBus reference reaches its transport through virtual calls, so it is
// compiled once and needs no knowledge of the transport's type. Cards are named by number in each
// call.
class CardBus {
  public:
    using ReceiveHook = std::function<void(int card, const std::uint8_t *data, std::size_t len)>;

    // Lets an owner delete the object through a CardBus pointer and still run the destructor of
    // the transport inside it.
    virtual ~CardBus() = default;
    virtual void AddCard(int card) = 0;
    virtual void Unplug(int card) = 0;
    virtual void Plug(int card) = 0;
    virtual void SetDigitalInput(int card, int port, bool on) = 0;
    virtual void SetDigitalInputs(int card, std::uint8_t bits) = 0;
    virtual void SetAnalog(int card, int port, std::uint16_t value) = 0;
    virtual void Pulse(int card, int counter, int n) = 0;
    virtual void SetFault(int card, Fault f, bool on) = 0;
    virtual void DisconnectAfter(int card, int reports) = 0;
    virtual void SetStatusEvery(int card, std::chrono::microseconds period) = 0;
    virtual void InjectReport(int card, const std::uint8_t *data, std::size_t len) = 0;
    virtual void SetReceiveHook(ReceiveHook hook) = 0;
};

// T needs no base class, only methods with these names that accept these arguments; one that lacks
// a method fails to compile here. A new operation goes into CardBus, into this forwarder and into
// each T used with it.
template <class T> class CardBusOf final : public CardBus {
  public:
    // Builds T in place from the arguments, so T needs to be neither copyable nor movable.
    template <class... Args> explicit CardBusOf(Args &&...args) : t_(std::forward<Args>(args)...) {}
    // Gives access to what T offers beyond CardBus; the reference is valid only as long as this
    // object.
    T &Get() { return t_; }

    void AddCard(int card) override { t_.AddCard(card); }
    void Unplug(int card) override { t_.Unplug(card); }
    void Plug(int card) override { t_.Plug(card); }
    void SetDigitalInput(int card, int port, bool on) override {
        t_.SetDigitalInput(card, port, on);
    }
    void SetDigitalInputs(int card, std::uint8_t bits) override { t_.SetDigitalInputs(card, bits); }
    void SetAnalog(int card, int port, std::uint16_t value) override {
        t_.SetAnalog(card, port, value);
    }
    void Pulse(int card, int counter, int n) override { t_.Pulse(card, counter, n); }
    void SetFault(int card, Fault f, bool on) override { t_.SetFault(card, f, on); }
    void DisconnectAfter(int card, int reports) override { t_.DisconnectAfter(card, reports); }
    void SetStatusEvery(int card, std::chrono::microseconds period) override {
        t_.SetStatusEvery(card, period);
    }
    void InjectReport(int card, const std::uint8_t *data, std::size_t len) override {
        t_.InjectReport(card, data, len);
    }
    // The hook arrives by value and is moved on, which spares a second copy of the callable.
    void SetReceiveHook(ReceiveHook hook) override { t_.SetReceiveHook(std::move(hook)); }

  private:
    // Held by value, so the transport lives exactly as long as this object.
    T t_;
};

} // namespace hidcardsim
