/*
 * Serves the cards from one thread: reports, hotplug notices, a one-second timer and queued
 * commands all wake a single epoll loop, which calls the card library and passes the outcome to
 * CardEvents. Start prepares the descriptors and then the thread; Stop ends the thread before
 * Shutdown closes the cards and descriptors. The slots belong to the loop while it runs and have
 * no lock. Other threads come in through Apply, which queues a command under mu_ and blocks until
 * the loop has answered it.
 */
#include "card_source.h"

#include <hidcard/hidcard.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace panel {

namespace {

constexpr Nanos kMs = 1000000;
// Only Tick looks at this delay, so a retry comes with the first one-second expiry after the two
// seconds are over.
constexpr Nanos kRetryOpenEvery = 2000 * kMs;
constexpr int kDrainAtOnce = 64; // reports of one card per wake-up, so none starves the others

// The epoll tags beside the cards' numbers 0..3.
constexpr std::uint64_t kHotplugTag = kCards, kTimerTag = kCards + 1, kWakeTag = kCards + 2;

std::string LastError() {
    return hidcard_last_error();
}

std::string SystemError(const char *what) {
    return std::string(what) + ": " + std::strerror(errno);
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
    // v carries the outcome along: after the first negative value the remaining conditions skip
    // their getters, so no later call can replace the error text read at the end.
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
// The lambdas give calls with different parameters one signature; those without an index or value
// ignore it. The order must be that of Op.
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
// Compares the count only, and relies on ResetCard being the last Op. Two swapped entries would
// still compile and send commands to the wrong call.
static_assert(sizeof kCalls / sizeof kCalls[0] == static_cast<std::size_t>(Op::ResetCard) + 1);

} // namespace

Nanos MonotonicNow() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t); // the clock of the library's timestamps
    return static_cast<Nanos>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

CardSource::CardSource(CardEvents &events) : events_(events) {
    // When this throws, the destructor does not run, so hidcard_exit only follows an init that
    // succeeded.
    if (hidcard_init() < 0)
        throw std::runtime_error(LastError());
}

CardSource::~CardSource() {
    // Stop still closes cards through the library, so it must come before hidcard_exit.
    Stop();
    hidcard_exit();
}

void CardSource::Watch(int fd, std::uint64_t tag) {
    epoll_event e{};
    // Level-triggered: a descriptor that is still readable is returned by the next epoll_wait too,
    // so a handler may leave work for later.
    e.events = EPOLLIN;
    e.data.u64 = tag;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e) < 0)
        throw std::runtime_error(SystemError("epoll_ctl"));
}

// Everything is opened and watched before the thread exists. A step that fails throws, and
// Shutdown then takes back whatever the earlier steps had opened.
void CardSource::Start() {
    try {
        if ((epoll_ = epoll_create1(EPOLL_CLOEXEC)) < 0)
            throw std::runtime_error(SystemError("epoll_create1"));
        if ((timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) < 0)
            throw std::runtime_error(SystemError("timerfd_create"));
        // First expiry after one second, then one every second.
        const itimerspec second{{1, 0}, {1, 0}};
        timerfd_settime(timer_, 0, &second, nullptr);
        if (const int err = wake_.Open())
            throw std::runtime_error(std::string("eventfd: ") + std::strerror(err));
        Watch(timer_, kTimerTag);
        Watch(wake_.Fd(), kWakeTag);
        // The cards present now arrive first.
        if (hidcard_hotplug_open(HIDCARD_HOTPLUG_ENUMERATE) < 0)
            throw std::runtime_error(LastError());
        hotplug_ = true;
        if ((hotplugFd_ = hidcard_hotplug_fd()) < 0)
            throw std::runtime_error(LastError());
        Watch(hotplugFd_, kHotplugTag);
        {
            // Set before the thread starts, because Run clears it when it ends; setting it
            // afterwards could undo that and leave Apply waiting for a loop that is gone.
            std::lock_guard lock(mu_);
            running_ = true;
        }
        thread_ = std::thread([this] { Run(); });
    } catch (...) {
        Shutdown();
        throw;
    }
}

void CardSource::Stop() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
        running_ = false; // no command is queued from now on
    }
    // A thread whose loop ended by itself on an epoll_wait error is still joinable and is joined
    // here as well.
    if (thread_.joinable()) {
        wake_.Signal();
        thread_.join();
    }
    Shutdown();
}

// Runs when the thread has been joined or was never started, so it may touch the slots. Cards go
// first, since Depart still needs epoll_ to take out their descriptors.
void CardSource::Shutdown() {
    for (int card = 0; card < kCards; ++card)
        if (slots_[card].open)
            Depart(card, "hidcard-panel stopped");
    if (hotplug_)
        hidcard_hotplug_close();
    hotplug_ = false;
    hotplugFd_ = -1;
    for (int *fd : {&epoll_, &timer_}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    wake_.Close();
}

void CardSource::Run() {
    // Room for every watched descriptor at once: the cards, hotplug, timer and wake-up.
    epoll_event ready[kCards + 3];
    for (;;) {
        const int n = epoll_wait(epoll_, ready, static_cast<int>(std::size(ready)), -1);
        // After EINTR n is -1: the loop over the events does nothing, woken stays false and the
        // wait starts again.
        if (n < 0 && errno != EINTR) {
            std::fprintf(stderr, "hidcard-panel: %s\n", SystemError("epoll_wait").c_str());
            break;
        }
        const Nanos now = MonotonicNow();
        bool woken = false;
        for (int i = 0; i < n; ++i) {
            const std::uint64_t tag = ready[i].data.u64;
            if (tag < kCards)
                Drain(static_cast<int>(tag)); // a card closed meanwhile is skipped
            else if (tag == kHotplugTag)
                TakeNotices(now);
            else if (tag == kTimerTag)
                Tick(now);
            else
                woken = true;
        }
        if (!woken)
            continue;
        // Commands and stop, after the reports of the same wake-up.
        wake_.Drain();
        {
            // The wake-up is drained before stop_ and the queue are read. A signal arriving in
            // between wakes the loop once more instead of being lost.
            std::lock_guard lock(mu_);
            if (stop_)
                break;
        }
        RunCommands();
    }
    // Commands still queued are answered; none is queued any more.
    std::lock_guard lock(mu_);
    // Cleared under the same lock that empties the queue: a concurrent Apply either has its
    // command answered below or finds running_ false. Without that, a caller could wait forever.
    running_ = false;
    for (; queued_ > 0; --queued_, head_ = (head_ + 1) % kQueued) {
        queue_[head_]->result = "hidcard-panel is stopping";
        queue_[head_]->done = true;
    }
    answered_.notify_all();
}

void CardSource::TakeNotices(Nanos now) {
    HidcardHotplug notice{};
    notice.size = sizeof notice;
    bool lost = false;
    int32_t got;
    while ((got = hidcard_hotplug_next(&notice, 0)) == 0) {
        // Remembered over the whole batch; Resync runs after the last notice, so the device list
        // has the final word over older notices.
        lost = lost || notice.lost > 0;
        // The number indexes slots_, so one outside the range is dropped first.
        if (notice.card < 0 || notice.card >= kCards)
            continue;
        if (notice.kind == HIDCARD_ARRIVED)
            Arrived(notice.card, now);
        else if (notice.kind == HIDCARD_LEFT)
            Left(notice.card);
    }
    if (got != HIDCARD_NO_REPORT) { // the notices ended: the open cards are still served
        std::fprintf(stderr, "hidcard-panel: %s\n", LastError().c_str());
        // Taken out of the set so that a descriptor in a failed state cannot keep waking the loop.
        epoll_ctl(epoll_, EPOLL_CTL_DEL, hotplugFd_, nullptr);
    }
    if (lost)
        Resync(now);
}

// After dropped notices: the device list says which cards are there.
void CardSource::Resync(Nanos now) {
    // Every card can be put through this: Arrived does not reopen an open card, and Left reports
    // nothing for one that was never announced.
    for (int card = 0; card < kCards; ++card) {
        if (hidcard_card_present(card) == 1)
            Arrived(card, now);
        else
            Left(card);
    }
}

void CardSource::Arrived(int card, Nanos now) {
    Slot &s = slots_[card];
    s.present = true;
    if (!s.open)
        OpenCard(card, now);
}

void CardSource::Left(int card) {
    Slot &s = slots_[card];
    s.present = false;
    s.retryAt = 0;
    if (s.open)
        Drain(card); // the last reports, or the card's failure in the library's words
    // Drain may have departed the card already, which clears both flags, so the departure is not
    // told twice. The retry it scheduled comes to nothing, because present is false and Tick
    // checks it.
    if (!s.open && !s.announced)
        return;
    std::string why = s.lastError;
    // A card that was announced but could not be opened leaves with the text of its last failed
    // attempt.
    if (s.open || why.empty())
        why = hidcard_wait_present(card, 0) == 0
                  ? LastError()
                  : "K8055 card number " + std::to_string(card) + " was unplugged";
    Depart(card, why);
}

// May close the card through Depart, so callers must look at s.open again afterwards.
void CardSource::Drain(int card) {
    Slot &s = slots_[card];
    if (!s.open)
        return;
    HidcardEvent ev{};
    ev.size = sizeof ev;
    // After 64 reports the other descriptors get their turn; the rest waits for a later wake-up.
    for (int i = 0; i < kDrainAtOnce; ++i) {
        const int32_t got = hidcard_recv_event(card, &ev, 0);
        if (got == HIDCARD_NO_REPORT)
            return;
        if (got < 0) {
            // Failed (unplugged, gone silent): shown gone, closed, and
            // opened again when it arrives again or, still plugged in,
            // on a later try.
            Depart(card, LastError());
            // Depart leaves retryAt alone. A card that is still plugged in sends no new arrival,
            // so this time is what brings it back.
            s.retryAt = MonotonicNow() + kRetryOpenEvery;
            return;
        }
        events_.CardReport(card, ev.report, static_cast<Nanos>(ev.timestampNs));
    }
}

void CardSource::Tick(Nanos now) {
    std::uint64_t expirations;
    // Reading resets the expiry count; unread, the timer would stay readable and the loop would
    // spin.
    while (read(timer_, &expirations, sizeof expirations) < 0 && errno == EINTR) {
    }
    for (int card = 0; card < kCards; ++card) {
        Slot &s = slots_[card];
        if (s.open) {
            const std::string why = ReadBack(card);
            // The text is reported as an error only if the card survives Drain; otherwise the
            // departure has already given the reason.
            if (!why.empty()) {
                Drain(card); // a failed card departs here
                if (s.open)
                    events_.CardError(card, why);
            }
        } else if (s.retryAt != 0 && now >= s.retryAt) {
            // Cleared before the attempt; OpenCard sets a new time if it fails with the card still
            // present.
            s.retryAt = 0;
            // A failed card may have left without its notice yet.
            if (s.present && hidcard_card_present(card) == 1)
                OpenCard(card, now);
        }
    }
}

// Each step runs only if the one before it succeeded, and a failure after hidcard_open closes the
// card again. The error text is taken before that close, which could replace it. CardArrived is
// sent last, when the settings are known and the descriptor is watched.
void CardSource::OpenCard(int card, Nanos now) {
    Slot &s = slots_[card];
    CardSettings settings;
    std::string why;
    if (hidcard_open(card) < 0) {
        why = LastError();
    } else if (!ReadSettings(card, settings, why)) {
        hidcard_close(card);
    } else if ((s.eventFd = hidcard_event_fd(card)) < 0) {
        why = LastError();
        hidcard_close(card);
    } else {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = static_cast<std::uint64_t>(card);
        if (epoll_ctl(epoll_, EPOLL_CTL_ADD, s.eventFd, &e) == 0) {
            s.open = s.announced = true;
            s.retryAt = 0;
            s.lastError.clear();
            events_.CardArrived(card, settings);
            return;
        }
        why = SystemError("epoll_ctl");
        hidcard_close(card);
    }
    s.eventFd = -1;
    if (hidcard_card_present(card) != 1) { // gone again before it could be opened
        s.present = false;
        s.retryAt = 0;
        // The card is not open here, so this only tells of a departure if an earlier failure had
        // announced the card.
        Depart(card, why);
        return;
    }
    // Present but not to be opened (no access, busy, silent): said once
    // per text, tried again later.
    if (why != s.lastError || !s.announced)
        events_.CardError(card, why);
    s.announced = true;
    // Kept for comparison with the next attempt: a card that stays busy is reported once, and
    // again only when the text changes.
    s.lastError = why;
    s.retryAt = now + kRetryOpenEvery;
}

void CardSource::Depart(int card, const std::string &why) {
    Slot &s = slots_[card];
    if (s.open) {
        // Out of the set before the close ends the descriptor.
        epoll_ctl(epoll_, EPOLL_CTL_DEL, s.eventFd, nullptr);
        hidcard_close(card);
        s.open = false;
        s.eventFd = -1;
    }
    // Each announcement is matched by one departure: a card that was never announced goes
    // silently, and clearing the flag stops a second call from repeating it.
    if (s.announced)
        events_.CardDeparted(card, why);
    s.announced = false;
    s.lastError.clear();
}

std::string CardSource::ReadBack(int card) {
    // The queries make the card send its current values, which the getters in ReadSettings then
    // return. An empty result means success.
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

// Must not be called from a callback the loop makes: the loop would wait for itself.
std::string CardSource::Apply(const Command &c) {
    // Lives on the caller's stack while the queue holds a pointer to it, so after queueing this
    // method may not return before done is set.
    Pending p{c, {}, false};
    {
        std::lock_guard lock(mu_);
        if (!running_)
            return "card " + std::to_string(c.card) + " is not connected";
        if (queued_ == kQueued)
            return "too many commands waiting, card " + std::to_string(c.card) + " not changed";
        // The ring's oldest entry is at head_, and the first free place lies queued_ further on,
        // wrapping at kQueued. The check above keeps it from overwriting a waiting command.
        queue_[(head_ + queued_) % kQueued] = &p;
        ++queued_;
    }
    wake_.Signal();
    std::unique_lock lock(mu_);
    // The predicate is tested before sleeping, so an answer given already is not missed;
    // notify_all wakes every caller and each looks at its own done.
    answered_.wait(lock, [&] { return p.done; });
    return std::move(p.result);
}

void CardSource::RunCommands() {
    std::unique_lock lock(mu_);
    while (queued_ > 0) {
        Pending *p = queue_[head_];
        head_ = (head_ + 1) % kQueued;
        --queued_;
        // Card calls can take time, so the lock is released and others can queue meanwhile. p
        // stays valid because its owner is still waiting for done.
        lock.unlock();
        std::string result = Execute(p->command);
        lock.lock();
        p->result = std::move(result);
        // Set after the result and under the lock; once the lock is released the caller may return
        // and p is gone.
        p->done = true;
        answered_.notify_all();
    }
}

std::string CardSource::Execute(const Command &c) {
    // Checked here and not in Apply, because only the loop's thread may look at the slots.
    if (!slots_[c.card].open)
        return "card " + std::to_string(c.card) + " is not connected";
    if (kCalls[static_cast<int>(c.op)](c.card, c.index, c.value) < 0) {
        // Copied before Drain, whose own library calls can replace the last error.
        const std::string why = LastError();
        Drain(c.card); // a failed card departs
        return why;
    }
    // The new settings reach CardEvents before Apply returns. If the read-back fails, its text is
    // the command's answer although the call itself was accepted.
    return ReadBack(c.card);
}

} // namespace panel
