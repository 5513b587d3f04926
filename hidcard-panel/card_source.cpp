#include "card_source.h"

#include <hidcard/hidcard.h>

#include <chrono>
#include <stdexcept>

namespace panel {

namespace {

constexpr Nanos kMs = 1000000;
constexpr Nanos kTickEvery = 250 * kMs; // presence checks
constexpr Nanos kReadBackEvery = 1000 * kMs;
constexpr Nanos kRetryOpenEvery = 2000 * kMs;

std::string LastError() {
    return hidcard_last_error();
}

// The settings as the library's getters give them after a read-back; false
// with the library's text when the card refuses.
bool ReadSettings(int card, CardSettings &s, std::string &why) {
    int32_t digital, pwm0, pwm1;
    if (hidcard_get_output(card, &digital, &pwm0, &pwm1) < 0) {
        why = LastError();
        return false;
    }
    s.digitalOut = static_cast<std::uint8_t>(digital);
    s.pwmOut = {static_cast<std::uint16_t>(pwm0), static_cast<std::uint16_t>(pwm1)};
    int32_t v;
    for (int i = 0; i < 8; ++i) {
        if ((v = hidcard_get_digital_mode(card, i)) < 0)
            break;
        s.digitalMode[i] = static_cast<std::uint8_t>(v);
    }
    for (int i = 0; i < 2 && v >= 0; ++i) {
        if ((v = hidcard_get_pwm_mode(card, i)) >= 0)
            s.pwmMode[i] = static_cast<std::uint8_t>(v);
    }
    for (int i = 0; i < 5 && v >= 0; ++i) {
        if ((v = hidcard_get_debounce_time(card, i)) >= 0)
            s.debounce[i] = static_cast<std::uint16_t>(v);
    }
    if (v >= 0 && (v = hidcard_get_min_report_interval(card)) >= 0)
        s.minInterval = static_cast<std::uint16_t>(v);
    if (v >= 0 && (v = hidcard_get_max_report_interval(card)) >= 0)
        s.maxInterval = static_cast<std::uint16_t>(v);
    if (v < 0)
        why = LastError();
    return v >= 0;
}

// One library call per command, indexed by Op.
using CommandCall = int32_t (*)(int32_t card, int32_t index, int32_t value);
constexpr CommandCall kCalls[] = {
    [](int32_t c, int32_t i, int32_t v) { return hidcard_set_digital_out(c, i, v); },
    [](int32_t c, int32_t i, int32_t v) { return hidcard_set_pwm_out(c, i, v); },
    [](int32_t c, int32_t i, int32_t v) { return hidcard_set_digital_mode(c, i, v); },
    [](int32_t c, int32_t i, int32_t v) { return hidcard_set_pwm_mode(c, i, v); },
    [](int32_t c, int32_t, int32_t v) { return hidcard_set_min_report_interval(c, v); },
    [](int32_t c, int32_t, int32_t v) { return hidcard_set_max_report_interval(c, v); },
    [](int32_t c, int32_t i, int32_t v) { return hidcard_set_debounce_time(c, i, v); },
    [](int32_t c, int32_t i, int32_t) { return hidcard_set_counter(c, i, 0); },
    [](int32_t c, int32_t, int32_t) { return hidcard_reset(c); },
};
static_assert(sizeof kCalls / sizeof kCalls[0] == static_cast<std::size_t>(Op::ResetCard) + 1);

} // namespace

Nanos MonotonicNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

CardSource::CardSource(CardEvents &events) : events_(events) {
    if (hidcard_init() < 0)
        throw std::runtime_error(LastError());
}

CardSource::~CardSource() {
    Stop();
    hidcard_exit();
}

void CardSource::Start() {
    supervisor_ = std::thread([this] { Supervise(); });
}

void CardSource::Stop() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    stopping_ = true;
    wake_.notify_all();
    if (supervisor_.joinable())
        supervisor_.join();
}

void CardSource::Supervise() {
    std::unique_lock lock(mu_);
    while (!stop_) {
        lock.unlock();
        const Nanos now = MonotonicNow();
        for (int card = 0; card < kCards; ++card)
            Tick(card, slots_[card], now);
        lock.lock();
        wake_.wait_for(lock, std::chrono::nanoseconds(kTickEvery), [this] {
            if (stop_)
                return true;
            for (const Slot &s : slots_)
                if (s.failed)
                    return true;
            return false;
        });
    }
    lock.unlock();
    for (int card = 0; card < kCards; ++card) {
        std::lock_guard cardLock(slots_[card].mu);
        CloseCard(card, slots_[card]);
    }
}

void CardSource::Tick(int card, Slot &s, Nanos now) {
    std::lock_guard lock(s.mu);
    if (s.open && s.failed) {
        CloseCard(card, s);
        s.failed = false;
        events_.CardDeparted(card, s.failure);
        s.announced = false;
        s.nextTry = 0;
        return;
    }
    if (!s.open) {
        const int32_t present = hidcard_card_present(card);
        if (present != 1) {
            if (s.announced)
                events_.CardDeparted(card, present < 0 ? LastError() : s.lastError);
            s.announced = false;
            s.lastError.clear();
            s.nextTry = 0;
            return;
        }
        if (now >= s.nextTry)
            OpenCard(card, s, now);
        return;
    }
    if (now >= s.nextReadBack) {
        const std::string why = ReadBack(card);
        if (!why.empty() && !s.failed)
            events_.CardError(card, why);
        s.nextReadBack = now + kReadBackEvery;
    }
}

void CardSource::OpenCard(int card, Slot &s, Nanos now) {
    CardSettings settings;
    std::string why;
    if (hidcard_open(card) < 0) {
        why = LastError();
    } else if (!ReadSettings(card, settings, why)) {
        hidcard_close(card);
    } else {
        s.open = true;
        s.failed = false;
        s.announced = true;
        s.lastError.clear();
        s.nextReadBack = now + kReadBackEvery;
        events_.CardArrived(card, settings);
        s.receiver = std::thread([this, card, &s] { Receive(card, s); });
        return;
    }
    // Present but not to be opened (no access, busy): said once per text,
    // tried again later.
    if (why != s.lastError || !s.announced)
        events_.CardError(card, why);
    s.announced = true;
    s.lastError = why;
    s.nextTry = now + kRetryOpenEvery;
}

void CardSource::CloseCard(int card, Slot &s) {
    if (!s.open)
        return;
    hidcard_close(card); // wakes the receiver at once
    if (s.receiver.joinable())
        s.receiver.join();
    s.open = false;
}

void CardSource::Receive(int card, Slot &s) {
    std::uint8_t report[16];
    while (!stopping_) {
        if (hidcard_recv_raw(card, report) == 0) {
            events_.CardReport(card, report, MonotonicNow());
            continue;
        }
        const std::string why = LastError();
        // A card that failed (unplugged, closed) refuses every call from now
        // on; one that only kept silent for the receive's bound still answers.
        if (hidcard_get_auto_flush(card) < 0) {
            Fail(s, why);
            return;
        }
        events_.CardError(card, why);
    }
}

void CardSource::Fail(Slot &s, const std::string &text) {
    s.failure = text;
    {
        std::lock_guard lock(mu_);
        s.failed = true;
    }
    wake_.notify_all();
}

std::string CardSource::ReadBack(int card) {
    if (hidcard_query_output(card) < 0 || hidcard_query_config1(card) < 0 ||
        hidcard_query_counter_debounce(card) < 0)
        return LastError();
    CardSettings settings;
    std::string why;
    if (!ReadSettings(card, settings, why))
        return why;
    events_.CardSettingsRead(card, settings);
    return {};
}

std::string CardSource::Apply(const Command &c) {
    Slot &s = slots_[c.card];
    std::lock_guard lock(s.mu);
    if (!s.open || s.failed)
        return "card " + std::to_string(c.card) + " is not connected";
    if (kCalls[static_cast<int>(c.op)](c.card, c.index, c.value) < 0)
        return LastError();
    return ReadBack(c.card);
}

} // namespace panel
