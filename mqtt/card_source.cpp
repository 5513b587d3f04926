#include "card_source.h"

#include "hidcard/hidcard.h"
#include "log.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/epoll.h>
#include <unistd.h>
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

// The answer that each Query bit asks for (bit q: kQueryAnswer[q]).
constexpr std::int32_t kQueryAnswer[] = {HIDCARD_REPORT_OUTPUT, HIDCARD_REPORT_CONFIG1,
                                         HIDCARD_REPORT_COUNTER_DEBOUNCE};
constexpr int kQueries = 3;

// Takes what an answer tells into s; returns the bit number of its query,
// or -1 for a report that answers none.
int TakeAnswer(const HidcardReport &r, CardSettings &s) {
    switch (r.type) {
    case HIDCARD_REPORT_OUTPUT:
        s.digital_out = r.output.digital;
        s.pwm = {r.output.pwm[0], r.output.pwm[1]};
        return 0;
    case HIDCARD_REPORT_CONFIG1:
        std::copy(std::begin(r.config.digitalMode), std::end(r.config.digitalMode),
                  s.digital_mode.begin());
        std::copy(std::begin(r.config.pwmMode), std::end(r.config.pwmMode), s.pwm_mode.begin());
        s.min_interval = r.config.minReportInterval;
        s.max_interval = r.config.maxReportInterval;
        return 1;
    case HIDCARD_REPORT_COUNTER_DEBOUNCE:
        std::copy(std::begin(r.debounce.time), std::end(r.debounce.time), s.debounce.begin());
        return 2;
    default:
        return -1;
    }
}

// How long the answers of a read-back may take before it is asked again.
constexpr auto kAnswerWait = std::chrono::seconds(1);

CardInputs InputsOf(const StatusBlock &b) {
    CardInputs in;
    in.digital = b.digitalIn;
    in.analog = {b.analogIn[0], b.analogIn[1]};
    for (int i = 0; i < 5; ++i)
        in.counter[i] = b.counter[i];
    return in;
}

// The library stamps reports and notices with CLOCK_MONOTONIC, which is the
// steady clock's own on Linux.
Clock::time_point FromMonotonic(std::uint64_t ns) {
    return Clock::time_point(std::chrono::nanoseconds(ns));
}

void CopyMessage(CardEvent &e, const char *text) {
    std::snprintf(e.message, sizeof e.message, "%s", text);
}

// epoll tags beside the card numbers 0..3.
constexpr std::uint32_t kTagHotplug = kCardCount;
constexpr std::uint32_t kTagControl = kCardCount + 1;

bool Watch(int epoll, int fd, std::uint32_t tag) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = tag;
    return epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) == 0;
}

} // namespace

struct CardSource::Slot {
    explicit Slot(int n) : card(n) {}
    const int card;
    // The loop thread's alone while it runs.
    bool open = false;
    int fd = -1;              // the open card's event descriptor, in the epoll set
    bool open_failed = false; // said once, until it opens or leaves
    bool retry = false;       // try to open it again at retry_at
    Clock::time_point retry_at{};
    std::chrono::milliseconds backoff{}; // the wait before the next retry
    CardInputs last_inputs;
    bool have_inputs = false;
    // The read-back: queries sent whose answers have not come yet (per
    // Query bit), what the answers said, and whether the card is announced
    // (Arrived) once they are in.
    std::array<unsigned, kQueries> awaiting{};
    unsigned asked = 0; // the Query bits of the read-back in progress
    Clock::time_point answer_by{};
    bool announce = false;
    bool answer_late = false; // said once, until answers come again
    CardSettings settings;
    Commanded commanded; // kept across Start and Stop
    // Under commands_mutex_.
    std::array<CardCommand, kCommandCapacity> commands{};
    size_t head = 0, count = 0;
    bool replay = false;
};

CardSource::CardSource() : events_(kEventCapacity) {}

CardSource::~CardSource() {
    Stop();
}

bool CardSource::Start(unsigned mask, std::chrono::milliseconds retry, std::string &error) {
    if (started_)
        Stop();
    for (auto *fd : {&wake_, &control_})
        if (int e = fd->IsOpen() ? 0 : fd->Open(); e != 0) {
            error = std::string("cannot create an eventfd: ") + std::strerror(e);
            return false;
        }
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0 || !Watch(epoll_, control_.Fd(), kTagControl)) {
        error = std::string("cannot create an epoll set: ") + std::strerror(errno);
        if (epoll_ >= 0)
            close(std::exchange(epoll_, -1));
        return false;
    }
    if (hidcard_init() < 0) {
        error = std::string("cannot initialise the card library: ") + hidcard_last_error();
        close(std::exchange(epoll_, -1));
        return false;
    }
    const bool watching = hidcard_hotplug_open(HIDCARD_HOTPLUG_ENUMERATE) == 0;
    if (!watching || !Watch(epoll_, hidcard_hotplug_fd(), kTagHotplug)) {
        error = std::string("cannot watch for cards: ") +
                (watching ? std::strerror(errno) : hidcard_last_error());
        hidcard_exit();
        close(std::exchange(epoll_, -1));
        return false;
    }
    control_.Drain();
    mask_ = mask;
    retry_ = retry;
    for (int n = 0; n < kCardCount; ++n) {
        if (!slots_[n] && !(mask & (1u << n)))
            continue;
        auto kept = slots_[n] ? slots_[n]->commanded : Commanded{};
        slots_[n] = std::make_unique<Slot>(n);
        slots_[n]->commanded = kept;
        slots_[n]->backoff = retry;
    }
    stopping_ = false;
    loop_ = std::thread([this] { Loop(); });
    started_ = true;
    return true;
}

void CardSource::Stop() {
    if (!started_)
        return;
    stopping_ = true;
    control_.Signal();
    loop_.join();
    hidcard_exit(); // also ends the hotplug notices
    close(std::exchange(epoll_, -1));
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

void CardSource::Replay() {
    {
        std::lock_guard l(commands_mutex_);
        for (auto &s : slots_)
            if (s)
                s->replay = true;
    }
    control_.Signal();
}

bool CardSource::Submit(int card, const CardCommand &command) {
    if (card < 0 || card >= kCardCount || !(mask_ & (1u << card)) || !started_)
        return false;
    Slot &s = *slots_[card];
    {
        std::lock_guard l(commands_mutex_);
        if (s.count == kCommandCapacity)
            return false;
        s.commands[(s.head + s.count) % kCommandCapacity] = command;
        ++s.count;
    }
    control_.Signal();
    return true;
}

void CardSource::Loop() {
    std::array<epoll_event, kCardCount + 2> ready;
    while (!stopping_) {
        const int n = epoll_wait(epoll_, ready.data(), static_cast<int>(ready.size()),
                                 TimeoutMs(Clock::now()));
        if (n < 0 && errno != EINTR) {
            Log(Level::Error, "waiting for the cards failed: %s", std::strerror(errno));
            break;
        }
        for (int i = 0; i < n; ++i) {
            const std::uint32_t tag = ready[i].data.u32;
            if (tag == kTagControl)
                control_.Drain();
            else if (tag == kTagHotplug)
                DrainHotplug();
            else if (tag < kCardCount && slots_[tag] && slots_[tag]->open)
                DrainCard(*slots_[tag]);
        }
        RunCommands();
        RetryDue(Clock::now());
        AnswersDue(Clock::now());
    }
    for (auto &s : slots_)
        if (s && s->open)
            CloseCard(*s, "the daemon stops", Clock::now());
}

int CardSource::TimeoutMs(Clock::time_point now) const {
    int timeout = -1;
    auto until = [&](Clock::time_point t) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
        const int ms = static_cast<int>(std::clamp<long long>(left, 0, 60000));
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
    };
    for (const auto &s : slots_) {
        if (s && s->retry)
            until(s->retry_at);
        if (s && s->open && s->asked != 0)
            until(s->answer_by);
    }
    return timeout;
}

void CardSource::RetryDue(Clock::time_point now) {
    for (auto &s : slots_) {
        if (!s || !s->retry || s->retry_at > now)
            continue;
        s->retry = false;
        if (!s->open && hidcard_card_present(s->card) == 1)
            OpenCard(*s);
    }
}

// A card that keeps failing is tried less and less often (up to once a
// minute): a card that does not answer holds the loop up to a second per try.
void CardSource::ScheduleRetry(Slot &s) {
    s.retry = true;
    s.retry_at = Clock::now() + s.backoff;
    s.backoff = std::min<std::chrono::milliseconds>(2 * s.backoff, std::chrono::minutes(1));
}

void CardSource::OpenCard(Slot &s) {
    const int fd = hidcard_open(s.card) == 0 ? hidcard_event_fd(s.card) : -1;
    if (fd < 0 || !Watch(epoll_, fd, static_cast<std::uint32_t>(s.card))) {
        const std::string why = fd < 0 ? hidcard_last_error() : std::strerror(errno);
        if (fd >= 0)
            hidcard_close(s.card);
        if (!s.open_failed)
            Log(Level::Warning, "card %d is present but does not open: %s", s.card, why.c_str());
        s.open_failed = true;
        ScheduleRetry(s);
        return;
    }
    s.open = true;
    s.fd = fd;
    s.open_failed = s.retry = false;
    s.backoff = retry_;
    s.have_inputs = false;
    Log(Level::Info, "card %d: open", s.card);
    // The answers to open's own queries come first; they are older than
    // what is re-applied now.
    DrainCard(s);
    if (!s.open)
        return;
    if (!Reapply(s.card, s.commanded))
        Log(Level::Warning, "card %d: re-applying the commanded state failed: %s", s.card,
            hidcard_last_error());
    AskSettings(s, kQueryAll, true);
}

void CardSource::CloseCard(Slot &s, const char *why, Clock::time_point when) {
    // Out of the set before the close, which closes the descriptor.
    epoll_ctl(epoll_, EPOLL_CTL_DEL, s.fd, nullptr);
    hidcard_close(s.card);
    s.open = false;
    s.fd = -1;
    s.awaiting = {};
    s.asked = 0;
    s.announce = s.answer_late = false;
    CardEvent event;
    event.kind = CardEvent::Kind::Departed;
    event.card = s.card;
    event.time = when;
    CopyMessage(event, why);
    Push(event);
    Log(Level::Info, "card %d: gone (%s)", s.card, why);
}

void CardSource::DrainCard(Slot &s) {
    HidcardEvent ev{};
    ev.size = sizeof ev;
    HidcardReport report{};
    report.size = sizeof report;
    CardEvent event;
    event.kind = CardEvent::Kind::Inputs;
    event.card = s.card;
    for (;;) {
        const int32_t rc = hidcard_recv_event(s.card, &ev, 0);
        if (rc == HIDCARD_NO_REPORT)
            return;
        if (rc < 0)
            break;
        if (ev.lost)
            Log(Level::Debug, "card %d: %u reports were dropped before this one", s.card, ev.lost);
        // A report of no known type tells nothing.
        if (hidcard_decode_report(ev.report, &report) < 0)
            continue;
        // The answers of the queries come through the same queue.
        if (report.type != HIDCARD_REPORT_STATUS) {
            OnAnswer(s, report, ev.timestampNs);
            continue;
        }
        const CardInputs inputs = InputsOf(report.status);
        if (s.have_inputs && inputs == s.last_inputs)
            continue;
        s.last_inputs = inputs;
        s.have_inputs = true;
        event.time = FromMonotonic(ev.timestampNs);
        event.inputs = inputs;
        Push(event);
    }
    // The card failed: unplugged (its notice follows), or a fault of a card
    // that is still there, which is opened afresh after the retry interval.
    const std::string why = hidcard_last_error();
    CloseCard(s, why.c_str(), Clock::now());
    if (hidcard_card_present(s.card) == 1)
        ScheduleRetry(s);
}

void CardSource::DrainHotplug() {
    HidcardHotplug notice{};
    notice.size = sizeof notice;
    int32_t rc;
    while ((rc = hidcard_hotplug_next(&notice, 0)) == 0) {
        if (notice.card < 0 || notice.card >= kCardCount || !(mask_ & (1u << notice.card)))
            continue;
        Slot &s = *slots_[notice.card];
        if (notice.lost)
            Log(Level::Warning, "%u hotplug notices were lost", notice.lost);
        if (notice.kind == HIDCARD_ARRIVED && !s.open) {
            OpenCard(s);
        } else if (notice.kind == HIDCARD_LEFT) {
            s.retry = s.open_failed = false;
            s.backoff = retry_;
            if (s.open) {
                DrainCard(s); // its last reports first
                if (s.open)
                    CloseCard(s, "unplugged", FromMonotonic(notice.timestampNs));
            }
        }
    }
    if (rc != HIDCARD_NO_REPORT) {
        Log(Level::Error, "hotplug notices failed: %s", hidcard_last_error());
        epoll_ctl(epoll_, EPOLL_CTL_DEL, hidcard_hotplug_fd(), nullptr);
    }
}

// Sends the queries of a read-back without waiting: their answers arrive
// in the card's queue like its status reports, so a card that is slow to
// answer holds up no other card.
void CardSource::AskSettings(Slot &s, unsigned queries, bool announce) {
    s.announce = s.announce || announce;
    if (s.announce)
        queries = kQueryAll; // nothing is published before all is known
    for (int q = 0; q < kQueries; ++q) {
        if (!(queries & (1u << q)))
            continue;
        if (hidcard_ask(s.card, kQueryAnswer[q]) < 0) {
            // The card failed: its descriptor says so at once.
            Log(Level::Warning, "card %d: reading the settings back failed: %s", s.card,
                hidcard_last_error());
            return;
        }
        ++s.awaiting[q];
    }
    s.asked |= queries;
    s.answer_by = Clock::now() + kAnswerWait;
}

void CardSource::OnAnswer(Slot &s, const HidcardReport &answer, std::uint64_t timestampNs) {
    const int q = TakeAnswer(answer, s.settings);
    // An answer that no read-back waits for (open's own, or a late one)
    // only keeps the settings up to date.
    if (q < 0 || s.awaiting[q] == 0)
        return;
    --s.awaiting[q];
    if (s.awaiting != decltype(s.awaiting){})
        return;
    // Answers come in the order of the queries, so the last one shows
    // the card after every command sent before it.
    s.asked = 0;
    s.answer_late = false;
    CardEvent event;
    event.kind = s.announce ? CardEvent::Kind::Arrived : CardEvent::Kind::Settings;
    event.card = s.card;
    event.time = FromMonotonic(timestampNs);
    event.settings = s.settings;
    event.inputs = s.last_inputs;
    event.has_inputs = s.have_inputs;
    s.announce = false;
    Push(event);
}

void CardSource::AnswersDue(Clock::time_point now) {
    for (auto &slot : slots_) {
        if (!slot || !slot->open || slot->asked == 0 || slot->answer_by > now)
            continue;
        Slot &s = *slot;
        if (!s.answer_late)
            Log(Level::Warning,
                "card %d: reading the settings back failed: no answer within %lld s", s.card,
                static_cast<long long>(kAnswerWait.count()));
        s.answer_late = true;
        // Asked again (once a second while it stays silent); answers to the
        // earlier queries that still come count for the new ones, as they
        // too show the card after every command sent before them.
        s.awaiting = {};
        const unsigned asked = std::exchange(s.asked, 0);
        AskSettings(s, asked, false);
    }
}

void CardSource::RunCommands() {
    std::array<CardCommand, kCommandCapacity> batch;
    for (auto &slot : slots_) {
        if (!slot)
            continue;
        Slot &s = *slot;
        size_t n = 0;
        bool replay;
        {
            std::lock_guard l(commands_mutex_);
            for (; s.count > 0; --s.count, s.head = (s.head + 1) % kCommandCapacity)
                batch[n++] = s.commands[s.head];
            replay = std::exchange(s.replay, false);
        }
        for (size_t i = 0; i < n; ++i)
            s.commanded.Record(batch[i]);
        if (!s.open) {
            if (n > 0)
                Log(Level::Info, "card %d is not open: its commands wait for its return", s.card);
            continue;
        }
        unsigned queries = replay ? unsigned{kQueryAll} : 0u;
        for (size_t i = 0; i < n; ++i) {
            const Setter &setter = SetterOf(batch[i].op);
            if (setter.call(s.card, batch[i].index, batch[i].value) < 0)
                Log(Level::Warning, "card %d: %s", s.card, hidcard_last_error());
            queries |= setter.query;
        }
        if (queries != 0)
            AskSettings(s, queries, replay);
    }
}

} // namespace hidmqtt
