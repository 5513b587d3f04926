// The calls that change a card's model, the same for every transport: each
// runs through the transport's ModelCall(card, f), which applies f to the
// card's CardModel under the transport's lock and wakes its server thread.
#pragma once

#include "hidcard/protocol.h"
#include "hidcardsim/card_model.h"

#include <array>
#include <chrono>
#include <cstdint>

namespace hidcardsim {

// A call on a card's model, handed to the transport without a copy or an
// allocation.
struct ModelFn {
    void (*call)(void *context, CardModel &model);
    void *context;
    void operator()(CardModel &model) const { call(context, model); }
};

template <class Transport> class ModelCalls {
  public:
    void SetDigitalInput(int card, int port, bool on) {
        Call(card, [&](CardModel &m) { m.SetDigitalInput(port, on); });
    }
    void SetDigitalInputs(int card, std::uint8_t bits) {
        Call(card, [&](CardModel &m) { m.SetDigitalInputs(bits); });
    }
    void SetAnalog(int card, int port, std::uint16_t value) {
        Call(card, [&](CardModel &m) { m.SetAnalog(port, value); });
    }
    void Pulse(int card, int counter, int n) {
        Call(card, [&](CardModel &m) { m.Pulse(counter, n); });
    }
    // Settings and outputs of the firmware as if set earlier, so that an open
    // reads back values a test can tell from the defaults.
    void SetConfig(int card, const hidcard::Config1 &config) {
        Call(card, [&](CardModel &m) { m.SetConfig(config); });
    }
    void SetOutputs(int card, const hidcard::OutputLevels &outputs) {
        Call(card, [&](CardModel &m) { m.SetOutputs(outputs); });
    }
    void SetDebounce(int card, const std::array<std::uint16_t, 5> &debounce) {
        Call(card, [&](CardModel &m) { m.SetDebounce(debounce); });
    }
    // A status report every `period` regardless of the report intervals (for
    // benchmarks); zero returns to the intervals.
    void SetStatusEvery(int card, std::chrono::microseconds period) {
        Call(card, [&](CardModel &m) { m.SetStatusEvery(period); });
    }

  protected:
    template <class F> void Call(int card, F f) {
        static_cast<Transport *>(this)->ModelCall(
            card, ModelFn{[](void *c, CardModel &m) { (*static_cast<F *>(c))(m); }, &f});
    }
};

} // namespace hidcardsim
