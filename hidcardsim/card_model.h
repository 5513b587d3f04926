// The card firmware's behaviour as a pure state machine: settings, outputs,
// inputs, counters, the answers to the three queries and the pacing of status
// reports.  No I/O and no threads; the caller passes the clock in and owns
// the locking, so a socket server, a uhid transport, a fuzzer or a test can
// drive it step by step.
//
// Pacing: a status report is due at once when the inputs or counters differ
// from the last status sent, but no sooner than the minimum report interval
// after that status, and in any case one maximum report interval after it.
// Intervals are in units of 100 us; a maximum below 10 counts as 10 (1 ms),
// and a maximum below the minimum counts as the minimum.
//
// Counters count `Pulse` calls only (each adds N counts at once, modulo
// 65536); they are not wired to the digital inputs, so a debounce time is a
// stored setting that the debounce query answers and nothing more.
#pragma once

#include "hidcard/protocol.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace hidcardsim {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// The faults an emulated card can be told to show.
enum class Fault {
    NoAnswer,     // queries are never answered
    NoStatus,     // no status reports at all (wins over Flood)
    ShortReport,  // status reports go out 15 bytes long
    UnknownType,  // a report of type 0x7F goes out before each status report
    RefuseWrites, // every connection's reading side is shut down: sends fail at once
    Stall,        // connections are no longer read: sends block once the queue is full
    Flood,        // status reports back to back, in bursts
};
inline constexpr int kFaultCount = 7;

// One input report the model emits: 16 bytes, no report id (fewer only
// under the ShortReport fault).
struct Emitted {
    hidcard::InputReport bytes;
    std::size_t size;
};

// New values of several inputs at once, so that one status report shows
// them all: every digital input, both analog inputs, and counts to add.
struct InputChange {
    std::uint8_t digital = 0;
    std::array<std::uint16_t, 2> analog{};
    std::array<std::uint16_t, hidcard::kCounters> pulses{};
};

// Everything the firmware keeps, as the emulator's API shows it.
struct CardState {
    hidcard::Config1 config;
    hidcard::OutputLevels outputs;
    std::array<std::uint16_t, hidcard::kCounters> debounce{};
    std::array<std::uint16_t, hidcard::kCounters> counters{};
    std::uint8_t digitalIn = 0;
    std::array<std::uint16_t, 2> analogIn{};
};

// Power-on settings: modes 0, minimum interval 10 (1 ms), maximum interval
// 100 (10 ms), outputs 0, debounce time 1 for every counter, counters 0.
CardState PowerOnState();

class CardModel {
  public:
    explicit CardModel(TimePoint now);

    // Power the card on again (a re-plug): settings, outputs and counters
    // return to their power-on values; inputs (the outside world) and faults
    // (the test's) stay.  The first status follows one maximum interval later.
    void PowerOn(TimePoint now);

    // One write of the library: 9 bytes, report id first (its value is not
    // looked at).  Other lengths and unknown commands change nothing.
    void OnOutputReport(const std::uint8_t *data, std::size_t len, TimePoint now);

    // Inputs.  Digital ports 0..4, analog ports 0..1 (all 16 bits are kept
    // and sent), counters 0..4; other indices are ignored.
    void SetDigitalInput(int port, bool on);
    void SetDigitalInputs(std::uint8_t bits) { state_.digitalIn = bits; }
    void SetAnalog(int port, std::uint16_t value);
    void Pulse(int counter, int n);
    void ChangeInputs(const InputChange &change);

    // The firmware's settings and outputs as if set earlier by the library.
    void SetConfig(const hidcard::Config1 &config) { state_.config = config; }
    void SetOutputs(const hidcard::OutputLevels &outputs) { state_.outputs = outputs; }
    void SetDebounce(const std::array<std::uint16_t, hidcard::kCounters> &debounce) {
        state_.debounce = debounce;
    }

    // Faults that belong to the firmware act here; the transport's faults
    // (RefuseWrites, Stall) are only stored for the transport to read.
    void SetFault(Fault f, bool on);
    bool HasFault(Fault f) const { return (faults_ & Bit(f)) != 0; }

    // A status report every `period` whatever the intervals say (for
    // benchmarks); zero returns to the report intervals.
    void SetStatusEvery(std::chrono::microseconds period) { statusEvery_ = period; }

    const CardState &State() const { return state_; }

    // When Poll has something to emit next; TimePoint::max() when never.
    TimePoint NextDeadline() const;
    // Every answer waiting and the status report if one is due, in the order
    // they go out; valid until the next call of Poll.
    std::span<const Emitted> Poll(TimePoint now);

    // Reports emitted back to back per Poll under the Flood fault, and the
    // pause between two bursts, so a server driving the model stays
    // responsive.
    static constexpr int kFloodBurst = 64;
    static constexpr std::chrono::microseconds kFloodPause{50};
    // Answers waiting to be emitted; more queries before a Poll are dropped.
    static constexpr std::size_t kAnswerQueue = 16;
    // Length of a status report under the ShortReport fault.
    static constexpr std::size_t kShortReportSize = 15;
    // Type of the extra report sent before each status under UnknownType.
    static constexpr std::uint8_t kUnknownReportType = 0x7F;

  private:
    static unsigned Bit(Fault f) { return 1u << static_cast<unsigned>(f); }
    void Answer(const hidcard::InputReport &report, TimePoint now);
    void EmitStatus();
    void Emit(const hidcard::InputReport &report, std::size_t size);
    TimePoint StatusDue() const;

    CardState state_;
    unsigned faults_ = 0;
    std::chrono::microseconds statusEvery_{0};
    TimePoint lastStatus_;
    hidcard::InputReport lastSent_{};
    std::array<hidcard::InputReport, kAnswerQueue> answers_{};
    std::size_t answerCount_ = 0;
    TimePoint firstAnswerAt_;
    // What the last Poll emitted: the answers, then up to a flood burst of
    // status reports, each perhaps behind a report of unknown type.
    std::array<Emitted, kAnswerQueue + 2 * kFloodBurst> out_{};
    std::size_t outCount_ = 0;
};

} // namespace hidcardsim
