// Staging of outputs and settings, the flush that sends them, and reset.
// Staged values and pending marks belong to the one thread that stages and
// flushes a card; the current values are also written by the reader thread
// (query answers) and read by the getters, so they change under cardLock.
#include "cards.h"

#include <cstring>

namespace hidcard {

namespace {

constexpr std::int32_t kMinInterval = 10;
constexpr std::int32_t kMaxInterval = 50000;

const char kBadDigitalPort[] = "Invalid digital output port number %d";
const char kBadPwmPort[] = "Invalid pwm output port number %d";
const char kBadCounter[] = "Invalid counter number %d";

// The card check again, for calls made from inside another call.  A card
// that is away keeps staging.
int Recheck(const CardUse &use) {
    CardSlot &slot = use.slot();
    MutexLock lock(slot.cardLock);
    return CardCheckLocked(slot, use.card(), false, true);
}

// An index outside 0..count-1 (negative ones included) fails with its message.
bool OutOfRange(std::int32_t index, std::uint32_t count, const char *message) {
    if (static_cast<std::uint32_t>(index) < count)
        return false;
    SetError(message, index);
    return true;
}

// 0 when sent, 1 when kept because the card is away (the reconnect sends
// the current values, which the flush has already updated), -1 on failure.
int Send(const CardUse &use, const OutputReport &report) {
    const int sent = SendReport(use.slot(), use.card(), report);
    return sent == kSendAway ? 1 : sent;
}

int Flush(const CardUse &use) {
    if (Recheck(use) != 0)
        return -1;
    CardSlot &slot = use.slot();
    CardStaging &s = slot.staged;
    if (s.configPending) {
        s.configPending = 0;
        const Config1 config{s.newPwmMode, s.newDigitalMode, s.newMinReportInterval,
                             s.newMaxReportInterval};
        {
            MutexLock lock(slot.cardLock);
            CardRecord &r = slot.rec;
            r.pwmMode = config.pwmMode;
            r.digitalMode = config.digitalMode;
            r.minReportInterval = config.minReportInterval;
            r.maxReportInterval = config.maxReportInterval;
            r.setConfig = 1;
            ++r.settingsVersion;
        }
        if (Send(use, EncodeSetConfig1(config)) < 0)
            return -1;
    }
    for (int i = 0; i < kCounters; ++i) {
        CounterChange change{.index = static_cast<std::uint8_t>(i),
                             .loadValue = s.counterPending[i] != 0,
                             .value = s.newCounter[i],
                             .setDebounce = false,
                             .debounceTime = s.newDebounceTime[i]};
        {
            MutexLock lock(slot.cardLock);
            change.setDebounce = s.newDebounceTime[i] != slot.rec.debounceTime[i];
            if (change.setDebounce) {
                slot.rec.debounceTime[i] = s.newDebounceTime[i];
                slot.rec.setDebounce |= static_cast<std::uint8_t>(1u << i);
                ++slot.rec.settingsVersion;
            }
        }
        if (!change.loadValue && !change.setDebounce)
            continue;
        s.counterPending[i] = 0;
        const int sent = Send(use, EncodeSetCounter(change));
        if (sent < 0)
            return -1;
        if (sent > 0 && change.loadValue) {
            // Loaded by the reconnect instead.
            MutexLock lock(slot.cardLock);
            slot.rec.counterLoads |= static_cast<std::uint8_t>(1u << i);
            slot.rec.counterLoad[i] = change.value;
            ++slot.rec.settingsVersion;
        }
    }
    if (!s.outputPending)
        return 0;
    // Outputs not staged keep their current levels (a query may have
    // refreshed them); the report carries only the staged ones.
    OutputChange change;
    change.digitalMask = s.newDigitalMask;
    change.pwmFlags = s.newPwmMask & 3;
    change.pwm[0] = s.newPwmOut[0];
    change.pwm[1] = s.newPwmOut[1];
    {
        MutexLock lock(slot.cardLock);
        CardRecord &r = slot.rec;
        const std::uint8_t levels = static_cast<std::uint8_t>(
            (r.digitalOut & ~change.digitalMask) | (s.newDigitalOut & change.digitalMask));
        r.digitalOut = levels;
        change.digitalValues = levels;
        for (int p = 0; p < 2; ++p)
            if (change.pwmFlags & (1 << p))
                r.pwmOut[p] = s.newPwmOut[p];
        r.setDigital |= change.digitalMask;
        r.setPwm |= change.pwmFlags;
        ++r.settingsVersion;
    }
    s.newDigitalOut = change.digitalValues;
    s.newDigitalMask = 0;
    s.newPwmMask = 0;
    // outputPending stays set: every later flush ends with an output report.
    return Send(use, EncodeSetOutput(change)) < 0 ? -1 : 0;
}

// The end of every setter: flush at once when auto-flush is on.
int Staged(const CardUse &use) {
    CardSlot &slot = use.slot();
    std::int32_t autoFlush;
    {
        MutexLock lock(slot.cardLock);
        autoFlush = slot.rec.autoFlush;
    }
    return autoFlush ? Flush(use) : 0;
}

int StageOutput(const CardUse &use, std::int32_t mask, std::int32_t values, std::int32_t pwmFlags,
                std::int32_t pwm0, std::int32_t pwm1) {
    if (Recheck(use) != 0)
        return -1;
    CardStaging &s = use.slot().staged;
    const auto m = static_cast<std::uint8_t>(mask);
    s.newDigitalMask |= m;
    s.newDigitalOut = static_cast<std::uint8_t>((s.newDigitalOut & ~m) | (values & m));
    s.newPwmMask |= static_cast<std::uint8_t>(pwmFlags);
    if (pwmFlags & 1)
        s.newPwmOut[0] = static_cast<std::uint16_t>(pwm0);
    if (pwmFlags & 2)
        s.newPwmOut[1] = static_cast<std::uint16_t>(pwm1);
    s.outputPending = 1;
    return Staged(use);
}

int StageCounter(const CardUse &use, std::int32_t counter, std::int32_t value) {
    if (Recheck(use) != 0 || OutOfRange(counter, kCounters, kBadCounter))
        return -1;
    use.slot().staged.newCounter[counter] = static_cast<std::uint16_t>(value);
    use.slot().staged.counterPending[counter] = 1;
    return Staged(use);
}

int StageDebounce(const CardUse &use, std::int32_t counter, std::int32_t value) {
    if (Recheck(use) != 0 || OutOfRange(counter, kCounters, kBadCounter))
        return -1;
    use.slot().staged.newDebounceTime[counter] = static_cast<std::uint16_t>(value);
    return Staged(use);
}

// Stores the flag and flushes; previous receives the flag it replaced.
int StoreAutoFlush(const CardUse &use, std::int32_t flag, std::int32_t &previous) {
    if (Recheck(use) != 0)
        return -1;
    {
        CardSlot &slot = use.slot();
        MutexLock lock(slot.cardLock);
        previous = slot.rec.autoFlush;
        slot.rec.autoFlush = flag;
    }
    return Flush(use);
}

int StageConfig(const CardUse &use) {
    use.slot().staged.configPending = 1;
    return Staged(use);
}

int StageInterval(const CardUse &use, std::int32_t interval, std::uint16_t &field,
                  const char *message) {
    if (interval < kMinInterval || interval > kMaxInterval) {
        SetError(message, interval);
        return -1;
    }
    field = static_cast<std::uint16_t>(interval);
    return StageConfig(use);
}

// Sets the two mode bits of one output in a mode field.
template <typename Field> void SetModeBits(Field &modes, std::int32_t port, std::int32_t mode) {
    const unsigned shift = 2u * static_cast<unsigned>(port);
    modes =
        static_cast<Field>((modes & ~(3u << shift)) | (static_cast<unsigned>(mode & 3) << shift));
}

// Stages the mode of one output in a staged mode field.
template <typename Field>
int StageMode(const CardUse &use, Field CardStaging::*modes, std::int32_t port, std::int32_t mode,
              std::uint32_t ports, const char *message) {
    if (OutOfRange(port, ports, message))
        return -1;
    SetModeBits(use.slot().staged.*modes, port, mode);
    return StageConfig(use);
}

int Reset(const CardUse &use) {
    if (Recheck(use) != 0)
        return -1;
    CardStaging &s = use.slot().staged;
    s.newDigitalMode = 0;
    s.newPwmMode = 0;
    s.newMinReportInterval = 10;
    s.newMaxReportInterval = 100;
    s.configPending = 1;
    if (StageOutput(use, 255, 0, 3, 0, 0) != 0)
        return -1;
    std::int32_t previous, ignored;
    if (StoreAutoFlush(use, 0, previous) != 0)
        return -1;
    for (int i = 0; i < kCounters; ++i) {
        StageCounter(use, i, 0);
        StageDebounce(use, i, 1);
    }
    if (StoreAutoFlush(use, previous, ignored) != 0)
        return -1;
    return Flush(use);
}

} // namespace

} // namespace hidcard

using namespace hidcard;

// Each exported call: the card check, then the internal call.
// A card that is away keeps staging (hidcard_set_reconnect).
#define WITH_CARD(card, call)                                                                      \
    CardUse use(card, Caller::Outer, Away::Ok);                                                    \
    return use.ok() ? (call) : -1

extern "C" {

int32_t hidcard_set_digital_out(int32_t card, int32_t port, int32_t value) {
    CardUse use(card, Caller::Outer, Away::Ok);
    if (!use.ok() || OutOfRange(port, 8, kBadDigitalPort))
        return -1;
    return StageOutput(use, 1 << port, value ? 1 << port : 0, 0, 0, 0);
}

int32_t hidcard_set_digital_out_all(int32_t card, int32_t mask, int32_t values) {
    WITH_CARD(card, StageOutput(use, mask, values, 0, 0, 0));
}

int32_t hidcard_set_pwm_out(int32_t card, int32_t port, int32_t value) {
    CardUse use(card, Caller::Outer, Away::Ok);
    if (!use.ok() || OutOfRange(port, 2, kBadPwmPort))
        return -1;
    return StageOutput(use, 0, 0, 1 << port, value, value);
}

int32_t hidcard_set_output(int32_t card, int32_t digitalMask, int32_t digitalValues,
                           int32_t pwmFlags, int32_t pwm0, int32_t pwm1) {
    WITH_CARD(card, StageOutput(use, digitalMask, digitalValues, pwmFlags, pwm0, pwm1));
}

int32_t hidcard_set_digital_mode(int32_t card, int32_t port, int32_t mode) {
    WITH_CARD(card, StageMode(use, &CardStaging::newDigitalMode, port, mode, 8, kBadDigitalPort));
}

int32_t hidcard_set_pwm_mode(int32_t card, int32_t port, int32_t mode) {
    WITH_CARD(card, StageMode(use, &CardStaging::newPwmMode, port, mode, 2, kBadPwmPort));
}

int32_t hidcard_set_min_report_interval(int32_t card, int32_t interval) {
    WITH_CARD(card, StageInterval(use, interval, use.slot().staged.newMinReportInterval,
                                  "Invalid minimum report interval %d"));
}

int32_t hidcard_set_max_report_interval(int32_t card, int32_t interval) {
    WITH_CARD(card, StageInterval(use, interval, use.slot().staged.newMaxReportInterval,
                                  "Invalid maximum report interval %d"));
}

int32_t hidcard_set_counter(int32_t card, int32_t counter, int32_t value) {
    WITH_CARD(card, StageCounter(use, counter, value));
}

int32_t hidcard_set_debounce_time(int32_t card, int32_t counter, int32_t value) {
    WITH_CARD(card, StageDebounce(use, counter, value));
}

int32_t hidcard_set_auto_flush(int32_t card, int32_t flag) {
    CardUse use(card, Caller::Outer, Away::Ok);
    std::int32_t previous = 0;
    if (!use.ok() || StoreAutoFlush(use, flag, previous) != 0)
        return -1;
    return previous;
}

int32_t hidcard_flush(int32_t card) {
    WITH_CARD(card, Flush(use));
}

int32_t hidcard_reset(int32_t card) {
    WITH_CARD(card, Reset(use));
}

} // extern "C"
