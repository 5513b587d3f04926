/*
 * Turns write reports into changes of a stored card state or into queued answers, and turns that
 * state into status reports when the clock says they are due. Time enters only as an argument: the
 * caller asks NextDeadline when to come back, then calls Poll, which empties the answer queue
 * first and adds a status after it. Whether inputs have changed is decided by comparing a freshly
 * encoded status with the last one sent, so the input setters only store values. Faults are bits
 * looked up at the points where they alter this flow.
 */
#include "hidcardsim/card_model.h"

#include <algorithm>

namespace hidcardsim {

namespace {

constexpr std::chrono::microseconds kIntervalUnit{100};
constexpr std::uint16_t kShortestMaxInterval = 10;

// Fields not filled here stay zero, so equal inputs and counters encode alike, which the
// comparison in StatusDue relies on. Outputs and settings are not part of it, so changing them
// does not hasten a report.
hidcard::InputReport StatusReport(const CardState &s) {
    StatusBlock block{};
    block.type = hidcard::REPORT_STATUS;
    block.digitalIn = s.digitalIn;
    std::copy(s.analogIn.begin(), s.analogIn.end(), block.analogIn);
    std::copy(s.counters.begin(), s.counters.end(), block.counter);
    return hidcard::EncodeStatus(block);
}

} // namespace

CardState PowerOnState() {
    CardState s;
    s.config.minReportInterval = 10;
    s.config.maxReportInterval = 100;
    s.debounce.fill(1);
    return s;
}

CardModel::CardModel(TimePoint now) {
    PowerOn(now);
}

// Builds the new state aside to carry the inputs over. Answers still queued are dropped, while a
// period set by SetStatusEvery lies outside CardState and stays in force.
void CardModel::PowerOn(TimePoint now) {
    CardState fresh = PowerOnState();
    fresh.digitalIn = state_.digitalIn;
    fresh.analogIn = state_.analogIn;
    state_ = fresh;
    answerCount_ = 0;
    lastStatus_ = now;
    // The card reports its inputs as they are at power-on within one maximum
    // interval, not at once: nothing has changed yet.
    lastSent_ = StatusReport(state_);
}

void CardModel::OnOutputReport(const std::uint8_t *data, std::size_t len, TimePoint now) {
    // Must come before any byte is read: the decoders below take a bare pointer and no length.
    if (len != hidcard::kWriteSize)
        return;
    const std::uint8_t *r = data + 1; // past the report id
    switch (r[0]) {
    case hidcard::CMD_SET_CONFIG1:
        state_.config = hidcard::DecodeSetConfig1(r);
        break;
    case hidcard::CMD_QUERY_CONFIG1:
        Answer(hidcard::EncodeConfig1Answer(state_.config), now);
        break;
    case hidcard::CMD_SET_OUTPUT: {
        const hidcard::OutputChange c = hidcard::DecodeSetOutput(r);
        // Only bits in the mask change. With outputs 0x0F, mask 0x03 and values 0x01, 0x0C is kept
        // and 0x01 added, giving 0x0D.
        state_.outputs.digitalOut = static_cast<std::uint8_t>(
            (state_.outputs.digitalOut & ~c.digitalMask) | (c.digitalValues & c.digitalMask));
        // Bit i of the flags selects PWM output i, so flags of 2 change the second output and
        // leave the first.
        for (int i = 0; i < 2; ++i)
            if (c.pwmFlags & (1u << i))
                state_.outputs.pwmOut[i] = c.pwm[i];
        break;
    }
    case hidcard::CMD_QUERY_OUTPUT:
        Answer(hidcard::EncodeOutputAnswer(state_.outputs), now);
        break;
    case hidcard::CMD_SET_COUNTER_DEBOUNCE: {
        const hidcard::CounterChange c = hidcard::DecodeSetCounter(r);
        // The index comes from the report, so it is checked before it is used on the arrays.
        if (c.index >= hidcard::kCounters)
            break;
        if (c.loadValue)
            state_.counters[c.index] = c.value;
        if (c.setDebounce)
            state_.debounce[c.index] = c.debounceTime;
        break;
    }
    case hidcard::CMD_QUERY_COUNTER_DEBOUNCE: {
        std::uint16_t debounce[hidcard::kCounters];
        std::copy(state_.debounce.begin(), state_.debounce.end(), debounce);
        Answer(hidcard::EncodeDebounceAnswer(debounce), now);
        break;
    }
    default:
        break;
    }
}

void CardModel::Answer(const hidcard::InputReport &report, TimePoint now) {
    if (HasFault(Fault::NoAnswer) || answerCount_ == kAnswerQueue)
        return;
    // Keeps the time of the oldest waiting answer; later ones must not push the deadline back.
    if (answerCount_ == 0)
        firstAnswerAt_ = now;
    answers_[answerCount_++] = report;
}

void CardModel::SetDigitalInput(int port, bool on) {
    if (port < 0 || port > 4)
        return;
    const auto bit = static_cast<std::uint8_t>(1u << port);
    state_.digitalIn =
        static_cast<std::uint8_t>(on ? state_.digitalIn | bit : state_.digitalIn & ~bit);
}

void CardModel::SetAnalog(int port, std::uint16_t value) {
    if (port == 0 || port == 1)
        state_.analogIn[port] = value;
}

void CardModel::Pulse(int counter, int n) {
    if (counter < 0 || counter >= hidcard::kCounters)
        return;
    // The cast wraps the sum: 65530 plus 10 becomes 4.
    state_.counters[counter] = static_cast<std::uint16_t>(state_.counters[counter] + n);
}

void CardModel::ChangeInputs(const InputChange &change) {
    state_.digitalIn = change.digital;
    state_.analogIn = change.analog;
    for (int i = 0; i < hidcard::kCounters; ++i)
        Pulse(i, change.pulses[static_cast<std::size_t>(i)]);
}

void CardModel::SetFault(Fault f, bool on) {
    faults_ = on ? faults_ | Bit(f) : faults_ & ~Bit(f);
    // Also discards answers queued before the fault was set; clearing the fault does not bring
    // them back.
    if (f == Fault::NoAnswer && on)
        answerCount_ = 0;
}

TimePoint CardModel::StatusDue() const {
    if (HasFault(Fault::NoStatus))
        return TimePoint::max();
    if (HasFault(Fault::Flood))
        return lastStatus_ + kFloodPause;
    if (statusEvery_.count() > 0)
        return lastStatus_ + statusEvery_;
    const auto &c = state_.config;
    const auto minInterval = kIntervalUnit * c.minReportInterval;
    // With a minimum of 30 and a maximum of 5, the maximum is first raised to 10 (1 ms), then to
    // the minimum, 3 ms.
    const auto maxInterval =
        std::max(kIntervalUnit * std::max(c.maxReportInterval, kShortestMaxInterval), minInterval);
    // An input that changes and returns to its old value before the next status counts as
    // unchanged.
    const bool changed = StatusReport(state_) != lastSent_;
    return lastStatus_ + (changed ? minInterval : maxInterval);
}

TimePoint CardModel::NextDeadline() const {
    const TimePoint status = StatusDue();
    // The answer's time has already come when this is called, so a waiting answer makes the
    // deadline immediate.
    return answerCount_ > 0 ? std::min(firstAnswerAt_, status) : status;
}

// The buffer holds the worst case: 16 answers plus 64 status reports, each behind an unknown-type
// one, make 144 entries.
std::span<const Emitted> CardModel::Poll(TimePoint now) {
    outCount_ = 0;
    for (std::size_t i = 0; i < answerCount_; ++i)
        Emit(answers_[i], answers_[i].size());
    answerCount_ = 0;
    if (now >= StatusDue()) {
        const int burst = HasFault(Fault::Flood) ? kFloodBurst : 1;
        for (int i = 0; i < burst; ++i)
            EmitStatus();
        // Counts from the actual time, not the due time, so a late Poll shifts the schedule
        // instead of sending the missed reports.
        lastStatus_ = now;
    }
    return {out_.data(), outCount_};
}

void CardModel::EmitStatus() {
    const hidcard::InputReport report = StatusReport(state_);
    if (HasFault(Fault::UnknownType)) {
        hidcard::InputReport odd = report;
        odd[0] = kUnknownReportType;
        Emit(odd, odd.size());
    }
    Emit(report, HasFault(Fault::ShortReport) ? kShortReportSize : report.size());
    // Records the full report even when a shortened one went out, so the ShortReport fault does
    // not make the inputs look changed.
    lastSent_ = report;
}

void CardModel::Emit(const hidcard::InputReport &report, std::size_t size) {
    out_[outCount_++] = {report, size};
}

} // namespace hidcardsim
