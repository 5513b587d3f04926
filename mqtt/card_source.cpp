#include "card_source.h"

#include "hidcard/hidcard.h"
#include "log.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace hidmqtt {

namespace {

// The last commanded value of everything a command can set, so a card that
// comes back gets it again.  Counter loads are one-off and not kept.
struct Commanded {
    std::uint8_t digital_mask = 0, digital_values = 0;
    std::uint8_t pwm_flags = 0;
    std::array<std::uint16_t, 2> pwm{};
    std::uint8_t digital_mode_mask = 0;
    std::array<std::uint8_t, 8> digital_mode{};
    std::uint8_t pwm_mode_mask = 0;
    std::array<std::uint8_t, 2> pwm_mode{};
    bool min_set = false, max_set = false;
    std::uint16_t min_interval = 0, max_interval = 0;
    std::uint8_t debounce_mask = 0;
    std::array<std::uint16_t, 5> debounce{};

    void Record(const CardCommand &c) {
        using Op = CardCommand::Op;
        const auto bit = static_cast<std::uint8_t>(1u << c.index);
        switch (c.op) {
        case Op::DigitalOut:
            digital_mask |= bit;
            digital_values = c.value ? (digital_values | bit) : (digital_values & ~bit);
            break;
        case Op::PwmOut:
            pwm_flags |= bit;
            pwm[c.index] = static_cast<std::uint16_t>(c.value);
            break;
        case Op::DigitalMode:
            digital_mode_mask |= bit;
            digital_mode[c.index] = static_cast<std::uint8_t>(c.value);
            break;
        case Op::PwmMode:
            pwm_mode_mask |= bit;
            pwm_mode[c.index] = static_cast<std::uint8_t>(c.value);
            break;
        case Op::Debounce:
            debounce_mask |= bit;
            debounce[c.index] = static_cast<std::uint16_t>(c.value);
            break;
        case Op::MinInterval:
            min_set = true;
            min_interval = static_cast<std::uint16_t>(c.value);
            break;
        case Op::MaxInterval:
            max_set = true;
            max_interval = static_cast<std::uint16_t>(c.value);
            break;
        case Op::CounterLoad:
            break;
        }
    }
};

// Which query reads back what a command changed.
enum Query : unsigned { kQueryOutput = 1, kQueryConfig = 2, kQueryDebounce = 4, kQueryAll = 7 };

struct Setter {
    int32_t (*call)(int32_t card, int32_t index, int32_t value);
    unsigned query;
};

int32_t SetMin(int32_t card, int32_t, int32_t v) {
    return hidcard_set_min_report_interval(card, v);
}
int32_t SetMax(int32_t card, int32_t, int32_t v) {
    return hidcard_set_max_report_interval(card, v);
}

// Indexed by CardCommand::Op.
constexpr Setter kSetters[] = {
    {hidcard_set_digital_out, kQueryOutput},
    {hidcard_set_pwm_out, kQueryOutput},
    {hidcard_set_counter, 0},
    {hidcard_set_digital_mode, kQueryConfig},
    {hidcard_set_pwm_mode, kQueryConfig},
    {hidcard_set_debounce_time, kQueryDebounce},
    {SetMin, kQueryConfig},
    {SetMax, kQueryConfig},
};

const Setter &SetterOf(CardCommand::Op op) {
    return kSetters[static_cast<int>(op)];
}

// Stages the whole commanded state and sends it in one flush.
bool Reapply(int card, const Commanded &c) {
    bool ok = hidcard_set_auto_flush(card, 0) >= 0 &&
              hidcard_set_output(card, c.digital_mask, c.digital_values, c.pwm_flags, c.pwm[0],
                                 c.pwm[1]) >= 0;
    for (int i = 0; ok && i < 8; ++i)
        if (c.digital_mode_mask & (1u << i))
            ok = hidcard_set_digital_mode(card, i, c.digital_mode[i]) >= 0;
    for (int i = 0; ok && i < 2; ++i)
        if (c.pwm_mode_mask & (1u << i))
            ok = hidcard_set_pwm_mode(card, i, c.pwm_mode[i]) >= 0;
    for (int i = 0; ok && i < 5; ++i)
        if (c.debounce_mask & (1u << i))
            ok = hidcard_set_debounce_time(card, i, c.debounce[i]) >= 0;
    if (ok && c.min_set)
        ok = hidcard_set_min_report_interval(card, c.min_interval) >= 0;
    if (ok && c.max_set)
        ok = hidcard_set_max_report_interval(card, c.max_interval) >= 0;
    // Turning auto-flush back on flushes what is staged.
    return hidcard_set_auto_flush(card, 1) >= 0 && ok;
}

bool ReadBack(int card, unsigned queries, CardSettings &s) {
    if (((queries & kQueryOutput) && hidcard_query_output(card) < 0) ||
        ((queries & kQueryConfig) && hidcard_query_config1(card) < 0) ||
        ((queries & kQueryDebounce) && hidcard_query_counter_debounce(card) < 0))
        return false;
    int32_t v = hidcard_get_digital_out_all(card);
    bool ok = v >= 0;
    s.digital_out = static_cast<std::uint8_t>(v);
    for (int i = 0; ok && i < 2; ++i) {
        ok = (v = hidcard_get_pwm_out(card, i)) >= 0;
        s.pwm[i] = static_cast<std::uint16_t>(v);
        ok = ok && (v = hidcard_get_pwm_mode(card, i)) >= 0;
        s.pwm_mode[i] = static_cast<std::uint8_t>(v);
    }
    for (int i = 0; ok && i < 8; ++i) {
        ok = (v = hidcard_get_digital_mode(card, i)) >= 0;
        s.digital_mode[i] = static_cast<std::uint8_t>(v);
    }
    for (int i = 0; ok && i < 5; ++i) {
        ok = (v = hidcard_get_debounce_time(card, i)) >= 0;
        s.debounce[i] = static_cast<std::uint16_t>(v);
    }
    ok = ok && (v = hidcard_get_min_report_interval(card)) >= 0;
    s.min_interval = static_cast<std::uint16_t>(v);
    ok = ok && (v = hidcard_get_max_report_interval(card)) >= 0;
    s.max_interval = static_cast<std::uint16_t>(v);
    return ok;
}

CardInputs InputsOf(const StatusBlock &b) {
    CardInputs in;
    in.digital = b.digitalIn;
    in.analog = {b.analogIn[0], b.analogIn[1]};
    for (int i = 0; i < 5; ++i)
        in.counter[i] = b.counter[i];
    return in;
}

void CopyMessage(CardEvent &e, const char *text) {
    std::snprintf(e.message, sizeof e.message, "%s", text);
}

} // namespace

struct CardSource::Slot {
    explicit Slot(int n) : card(n) {}
    const int card;
    std::mutex life; // open and close of the card, against Stop
    std::mutex m;    // everything below
    std::condition_variable cv;
    std::atomic<bool> stopping{false};
    bool open = false;
    unsigned generation = 0; // changes at every open and close
    bool arrival = false;    // the worker has to bring a newly opened card up to date
    bool replay = false;
    std::array<CardCommand, kCommandCapacity> commands{};
    size_t head = 0, count = 0;
    CardInputs last_inputs;
    bool have_inputs = false;
    Commanded commanded; // the worker's alone
    std::thread reader, worker;
};

CardSource::CardSource() : events_(kEventCapacity) {}

CardSource::~CardSource() {
    Stop();
}

bool CardSource::Start(unsigned mask, std::chrono::milliseconds presence, std::string &error) {
    if (started_)
        Stop();
    if (int e = wake_.IsOpen() ? 0 : wake_.Open(); e != 0) {
        error = std::string("cannot create an eventfd: ") + std::strerror(e);
        return false;
    }
    if (hidcard_init() < 0) {
        error = std::string("cannot initialise the card library: ") + hidcard_last_error();
        return false;
    }
    presence_ = presence;
    for (int n = 0; n < kCardCount; ++n) {
        if (!(mask & (1u << n)))
            continue;
        Commanded kept;
        if (slots_[n])
            kept = slots_[n]->commanded;
        slots_[n] = std::make_unique<Slot>(n);
        slots_[n]->commanded = kept;
        slots_[n]->reader = std::thread([this, s = slots_[n].get()] { Reader(*s); });
        slots_[n]->worker = std::thread([this, s = slots_[n].get()] { Worker(*s); });
    }
    started_ = true;
    return true;
}

void CardSource::Stop() {
    if (!started_)
        return;
    for (auto &s : slots_) {
        if (!s)
            continue;
        std::lock_guard l(s->m);
        s->stopping = true;
        s->cv.notify_all();
    }
    // Closing wakes a reader inside hidcard_recv at once.
    for (auto &s : slots_) {
        if (!s)
            continue;
        std::lock_guard life(s->life);
        std::lock_guard l(s->m);
        if (s->open)
            hidcard_close(s->card);
        s->open = false;
    }
    for (auto &s : slots_) {
        if (!s)
            continue;
        s->reader.join();
        s->worker.join();
    }
    hidcard_exit();
    // The slots stay, for their commanded state, until the next Start.
    started_ = false;
}

void CardSource::Push(const CardEvent &event) {
    std::lock_guard l(events_mutex_);
    if (events_count_ == kEventCapacity) {
        // Full: the oldest inputs event gives way; when there is none, the
        // oldest event of all.
        size_t victim = 0;
        for (size_t i = 0; i < events_count_; ++i)
            if (events_[(events_head_ + i) % kEventCapacity].kind == CardEvent::Kind::Inputs) {
                victim = i;
                break;
            }
        for (size_t i = victim; i > 0; --i)
            events_[(events_head_ + i) % kEventCapacity] =
                events_[(events_head_ + i - 1) % kEventCapacity];
        events_head_ = (events_head_ + 1) % kEventCapacity;
        --events_count_;
    }
    events_[(events_head_ + events_count_) % kEventCapacity] = event;
    ++events_count_;
    wake_.Signal();
}

void CardSource::TakeEvents(std::vector<CardEvent> &out) {
    out.clear();
    std::lock_guard l(events_mutex_);
    wake_.Drain();
    for (size_t i = 0; i < events_count_; ++i)
        out.push_back(events_[(events_head_ + i) % kEventCapacity]);
    events_head_ = 0;
    events_count_ = 0;
}

bool CardSource::EmitIfCurrent(Slot &slot, unsigned generation, CardEvent &event) {
    std::lock_guard l(slot.m);
    if (slot.generation != generation)
        return false;
    Push(event);
    return true;
}

void CardSource::Replay() {
    for (auto &s : slots_) {
        if (!s || s->stopping)
            continue;
        std::lock_guard l(s->m);
        s->replay = true;
        s->cv.notify_all();
    }
}

bool CardSource::Submit(int card, const CardCommand &command) {
    if (card < 0 || card >= kCardCount || !slots_[card] || !started_)
        return false;
    Slot &s = *slots_[card];
    std::lock_guard l(s.m);
    if (s.count == kCommandCapacity)
        return false;
    s.commands[(s.head + s.count) % kCommandCapacity] = command;
    ++s.count;
    s.cv.notify_all();
    return true;
}

void CardSource::Reader(Slot &s) {
    bool open = false, open_failed = false;
    unsigned generation = 0;
    CardEvent event;
    event.card = s.card;
    while (!s.stopping) {
        if (!open) {
            if (hidcard_card_present(s.card) == 1) {
                std::lock_guard life(s.life);
                if (s.stopping)
                    break;
                if (hidcard_open(s.card) == 0) {
                    std::lock_guard l(s.m);
                    open = s.open = true;
                    generation = ++s.generation;
                    s.arrival = true;
                    s.have_inputs = false;
                    s.cv.notify_all();
                    open_failed = false;
                    Log(Level::Info, "card %d: open", s.card);
                    continue;
                }
                if (!open_failed)
                    Log(Level::Warning, "card %d is present but does not open: %s", s.card,
                        hidcard_last_error());
                open_failed = true;
            }
            std::unique_lock l(s.m);
            s.cv.wait_for(l, presence_, [&] { return s.stopping.load(); });
            continue;
        }
        StatusBlock block;
        if (hidcard_recv(s.card, &block) == 0) {
            CardInputs inputs = InputsOf(block);
            {
                std::lock_guard l(s.m);
                if (s.have_inputs && inputs == s.last_inputs)
                    continue;
                s.last_inputs = inputs;
                s.have_inputs = true;
            }
            event.kind = CardEvent::Kind::Inputs;
            event.time = Clock::now();
            event.inputs = inputs;
            EmitIfCurrent(s, generation, event);
            continue;
        }
        CopyMessage(event, hidcard_last_error());
        if (s.stopping)
            break;
        // A receive that only timed out leaves a silent card open; a card
        // that failed refuses every call until it is closed.
        if (hidcard_get_auto_flush(s.card) >= 0 && hidcard_card_present(s.card) == 1)
            continue;
        std::lock_guard life(s.life);
        std::lock_guard l(s.m);
        if (s.stopping)
            break;
        hidcard_close(s.card);
        open = s.open = false;
        ++s.generation;
        event.kind = CardEvent::Kind::Departed;
        event.time = Clock::now();
        Push(event);
        Log(Level::Info, "card %d: gone (%s)", s.card, event.message);
    }
}

void CardSource::Worker(Slot &s) {
    std::array<CardCommand, kCommandCapacity> batch;
    CardEvent event;
    event.card = s.card;
    for (;;) {
        std::unique_lock l(s.m);
        s.cv.wait(l, [&] { return s.stopping || s.count > 0 || s.arrival || s.replay; });
        if (s.stopping)
            return;
        const bool arrival = std::exchange(s.arrival, false);
        const bool replay = std::exchange(s.replay, false);
        const bool open = s.open;
        const unsigned generation = s.generation;
        size_t n = 0;
        for (; s.count > 0; --s.count, s.head = (s.head + 1) % kCommandCapacity)
            batch[n++] = s.commands[s.head];
        l.unlock();

        unsigned queries = arrival || replay ? unsigned{kQueryAll} : 0u;
        for (size_t i = 0; i < n; ++i)
            s.commanded.Record(batch[i]);
        if (!open) {
            if (n > 0)
                Log(Level::Info, "card %d is not open: its commands wait for its return", s.card);
            continue;
        }
        if (arrival && !Reapply(s.card, s.commanded))
            Log(Level::Warning, "card %d: re-applying the commanded state failed: %s", s.card,
                hidcard_last_error());
        for (size_t i = 0; i < n; ++i) {
            const CardCommand &c = batch[i];
            const Setter &setter = SetterOf(c.op);
            // On arrival the whole state went out already; loads are one-off.
            if (arrival && c.op != CardCommand::Op::CounterLoad)
                continue;
            if (setter.call(s.card, c.index, c.value) < 0)
                Log(Level::Warning, "card %d: %s", s.card, hidcard_last_error());
            queries |= setter.query;
        }
        if (queries == 0)
            continue;
        if (!ReadBack(s.card, queries, event.settings)) {
            Log(Level::Warning, "card %d: reading the settings back failed: %s", s.card,
                hidcard_last_error());
            continue;
        }
        event.kind = arrival || replay ? CardEvent::Kind::Arrived : CardEvent::Kind::Settings;
        event.time = Clock::now();
        {
            std::lock_guard lk(s.m);
            event.inputs = s.last_inputs;
            event.has_inputs = s.have_inputs;
        }
        EmitIfCurrent(s, generation, event);
    }
}

} // namespace hidmqtt
