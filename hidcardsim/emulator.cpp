/*
 * Runs the server loop that paces the card models and serves the transport's descriptors, and
 * implements the calls that inspect or change the cards. One mutex guards all of it; a call that
 * changes a model then signals the wake-up descriptor, so that the loop works out its deadlines
 * again. The loop drops the lock around ppoll and counts each return, which lets a caller wait
 * until an old poll is over. Reports come in through Receive and go out through Emit, and both
 * wake the waiters on changed_.
 */
#include "hidcardsim/emulator.h"

#include <algorithm>
#include <csignal>
#include <ctime>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <system_error>

namespace hidcardsim {

struct Emulator::Card {
    Card(int n, TimePoint now) : number(n), model(now) {}

    int number;
    CardModel model;
    bool plugged = false;
    std::vector<std::uint8_t> rxBytes; // every output report received, back to back
    std::vector<std::size_t> rxEnds;   // end offset of each one in rxBytes
    std::size_t sent = 0;
    // Input reports left until the card unplugs itself; -1 while no countdown runs.
    long disconnectAfter = -1;
};

Emulator::Emulator() {
    if (const int err = wake_.Open())
        throw std::system_error(err, std::generic_category(), "eventfd");
}

// Defined here because the header only declares Card, and destroying the unique_ptrs needs the
// whole type.
Emulator::~Emulator() = default;

void Emulator::Start() {
    // A new thread inherits the mask of its creator, so blocking everything first leaves no moment
    // in which the server could take a signal.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        server_ = std::thread([this] { Run(); });
    } catch (...) {
        // Making the thread can throw; the caller's mask has to come back on that path too.
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// The join runs without the lock, because Run needs the lock to come back from ppoll and see
// stop_. The cards are disconnected only after that, when no poll can still be watching their
// descriptors.
void Emulator::Stop() {
    std::unique_lock lock(mu_);
    stop_ = true;
    wake_.Signal();
    lock.unlock();
    if (server_.joinable())
        server_.join();
    lock.lock();
    for (auto &c : cards_)
        if (c && c->plugged) {
            c->plugged = false;
            Disconnect(c->number);
        }
}

Emulator::Card &Emulator::Get(int card) {
    if (card < 0 || card >= kMaxCards || !cards_[card])
        throw std::invalid_argument("card " + std::to_string(card) + " is not emulated");
    return *cards_[card];
}

bool Emulator::HasFaultLocked(int card, Fault f) const {
    return cards_[card]->model.HasFault(f);
}

void Emulator::DescriptorsChanged() {
    ++epoch_;
    changed_.notify_all();
}

void Emulator::WaitPollCycle(std::unique_lock<std::mutex> &lock) {
    // Only the loop advances cycles_, so the server thread would wait for itself forever.
    if (std::this_thread::get_id() == server_.get_id())
        return;
    // A poll in progress holds closed descriptors alive and watches for
    // events no longer wanted; once it has returned, neither holds.
    const auto start = cycles_;
    wake_.Signal();
    // The caller held the lock on entry, so the server was outside it, in or around ppoll; one
    // more cycle means that very poll has returned. After stop_ there may be no further cycle to
    // wait for.
    changed_.wait(lock, [&] { return cycles_ != start || stop_; });
}

void Emulator::Receive(int card, const std::uint8_t *data, std::size_t len, TimePoint now) {
    Card &c = *cards_[card];
    c.rxBytes.insert(c.rxBytes.end(), data, data + len);
    // Starting empty, reports of 9 and 3 bytes leave the ends 9 and 12, where Received cuts
    // rxBytes apart again.
    c.rxEnds.push_back(c.rxBytes.size());
    if (hook_)
        hook_(card, data, len);
    c.model.OnOutputReport(data, len, now);
    changed_.notify_all();
}

void Emulator::Emit(Card &c, const std::uint8_t *data, std::size_t len) {
    if (!c.plugged || !Send(c.number, data, len))
        return;
    ++c.sent;
    changed_.notify_all();
    // With 2 set, the first report leaves 1 and the second reaches 0 and unplugs the card. Reports
    // that Send refused do not count.
    if (c.disconnectAfter > 0 && --c.disconnectAfter == 0) {
        c.disconnectAfter = -1;
        UnplugLocked(c);
    }
}

void Emulator::UnplugLocked(Card &c) {
    if (!c.plugged)
        return;
    // Cleared before Disconnect, so Emit sends nothing more and a second unplug returns early.
    c.plugged = false;
    Disconnect(c.number);
    changed_.notify_all();
    wake_.Signal();
}

void Emulator::TakeIn(Card &c) {
    if (c.plugged && Drain(c.number, Clock::now()))
        wake_.Signal(); // new descriptors to watch, answers to send
}

void Emulator::Run() {
    std::vector<pollfd> fds;
    std::vector<int> owner; // the card of each descriptor, -1 for the wake-up
    std::unique_lock lock(mu_);
    while (!stop_) {
        TimePoint now = Clock::now();
        TimePoint next = TimePoint::max();
        // Entry 0 is the wake-up, and owner runs parallel to fds from here on.
        fds.assign(1, {wake_.Fd(), POLLIN, 0});
        owner.assign(1, -1);
        for (auto &slot : cards_) {
            if (!slot)
                continue;
            Card &c = *slot;
            if (c.plugged) {
                // When disconnect-after strikes within this batch, Emit drops the remaining
                // reports because the card is no longer plugged.
                for (const Emitted &r : c.model.Poll(now))
                    Emit(c, r.bytes.data(), r.size);
                if (c.plugged) // else unplugged by disconnect-after
                    next = std::min(next, c.model.NextDeadline());
            }
            Watch(c.number, fds);
            // Watch may add several descriptors or none; every new entry gets this card's number.
            owner.resize(fds.size(), c.number);
        }
        timespec timeout{};
        timespec *wait = nullptr;
        if (next != TimePoint::max()) {
            // A deadline already past becomes 0, since ppoll refuses a negative timeout. 1.5 s
            // becomes tv_sec 1 and tv_nsec 500000000. With no deadline at all, wait stays null and
            // ppoll blocks until a descriptor is ready.
            const auto ns = std::max<long long>(
                0, std::chrono::duration_cast<std::chrono::nanoseconds>(next - now).count());
            timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
            timeout.tv_nsec = static_cast<long>(ns % 1000000000);
            wait = &timeout;
        }
        // Taken before the lock is dropped: a descriptor closed during the poll may have its
        // number reused, so the results count only while epoch_ is unchanged.
        const auto epoch = epoch_;
        lock.unlock();
        const int ready = ppoll(fds.data(), fds.size(), wait, nullptr);
        lock.lock();
        ++cycles_;
        changed_.notify_all();
        // Emptied before the next pass reads the cards, so that pass sees every change signalled
        // so far, and a later signal ends the next poll.
        wake_.Drain();
        if (ready <= 0 || epoch != epoch_)
            continue; // descriptors closed meanwhile: their results mean nothing
        now = Clock::now();
        // Serve may itself close descriptors and so move the epoch; the remaining results are then
        // dropped and polled afresh.
        for (std::size_t i = 1; i < fds.size() && epoch == epoch_; ++i)
            if (fds[i].revents != 0)
                Serve(owner[i], fds[i], now);
    }
}

void Emulator::AddCard(int card) {
    if (card < 0 || card >= kMaxCards)
        throw std::invalid_argument("card " + std::to_string(card) + " is out of range 0..3");
    std::unique_lock lock(mu_);
    if (cards_[card])
        return;
    auto c = std::make_unique<Card>(card, Clock::now());
    // May throw; the card is stored only afterwards, so a failure leaves the number not emulated.
    Connect(card);
    c->plugged = true;
    cards_[card] = std::move(c);
    wake_.Signal();
}

void Emulator::Unplug(int card) {
    std::unique_lock lock(mu_);
    UnplugLocked(Get(card));
    WaitPollCycle(lock);
}

void Emulator::Plug(int card) {
    std::unique_lock lock(mu_);
    Card &c = Get(card);
    if (c.plugged)
        return;
    // If this throws, the card stays unplugged and its model is not reset.
    Connect(card);
    c.plugged = true;
    c.model.PowerOn(Clock::now());
    wake_.Signal();
}

bool Emulator::Plugged(int card) {
    std::unique_lock lock(mu_);
    return Get(card).plugged;
}

// A change to a card's model: under the lock, then the server looks at its
// deadlines again.
template <class F> void Emulator::Change(int card, F f) {
    std::unique_lock lock(mu_);
    f(Get(card).model);
    wake_.Signal();
}

void Emulator::SetDigitalInput(int card, int port, bool on) {
    Change(card, [&](CardModel &m) { m.SetDigitalInput(port, on); });
}
void Emulator::SetDigitalInputs(int card, std::uint8_t bits) {
    Change(card, [&](CardModel &m) { m.SetDigitalInputs(bits); });
}
void Emulator::SetAnalog(int card, int port, std::uint16_t value) {
    Change(card, [&](CardModel &m) { m.SetAnalog(port, value); });
}
void Emulator::Pulse(int card, int counter, int n) {
    Change(card, [&](CardModel &m) { m.Pulse(counter, n); });
}
void Emulator::ChangeInputs(int card, const InputChange &change) {
    Change(card, [&](CardModel &m) { m.ChangeInputs(change); });
}
void Emulator::SetConfig(int card, const hidcard::Config1 &config) {
    Change(card, [&](CardModel &m) { m.SetConfig(config); });
}
void Emulator::SetOutputs(int card, const hidcard::OutputLevels &outputs) {
    Change(card, [&](CardModel &m) { m.SetOutputs(outputs); });
}
void Emulator::SetDebounce(int card, const std::array<std::uint16_t, 5> &debounce) {
    Change(card, [&](CardModel &m) { m.SetDebounce(debounce); });
}
void Emulator::SetStatusEvery(int card, std::chrono::microseconds period) {
    Change(card, [&](CardModel &m) { m.SetStatusEvery(period); });
}

void Emulator::SetFault(int card, Fault f, bool on) {
    std::unique_lock lock(mu_);
    Get(card).model.SetFault(f, on);
    FaultChanged(card, f, on);
    // A poll begun before the change may still watch for the old events, so wait it out.
    WaitPollCycle(lock);
}

bool Emulator::HasFault(int card, Fault f) {
    std::unique_lock lock(mu_);
    return Get(card).model.HasFault(f);
}

void Emulator::DisconnectAfter(int card, int reports) {
    std::unique_lock lock(mu_);
    Card &c = Get(card);
    // 3 starts a countdown of three, while 0 and negative values cancel one; 0 then also unplugs
    // at once.
    c.disconnectAfter = reports > 0 ? reports : -1;
    if (reports == 0) {
        UnplugLocked(c);
        WaitPollCycle(lock);
    }
}

void Emulator::InjectReport(int card, const std::uint8_t *data, std::size_t len) {
    if (len < 1 || len > 64)
        throw std::invalid_argument("an injected report is 1..64 bytes, not " +
                                    std::to_string(len));
    std::unique_lock lock(mu_);
    Card &c = Get(card);
    // Remembered because only a card that went away during this call needs the wait.
    const bool plugged = c.plugged;
    Emit(c, data, len);
    if (plugged && !c.plugged)
        WaitPollCycle(lock); // unplugged by disconnect-after
}

std::vector<std::vector<std::uint8_t>> Emulator::Received(int card) {
    return Inspect(card, [&] {
        const Card &c = *cards_[card];
        std::vector<std::vector<std::uint8_t>> out;
        out.reserve(c.rxEnds.size());
        std::size_t begin = 0;
        for (const std::size_t end : c.rxEnds) {
            out.emplace_back(c.rxBytes.begin() + static_cast<std::ptrdiff_t>(begin),
                             c.rxBytes.begin() + static_cast<std::ptrdiff_t>(end));
            begin = end;
        }
        return out;
    });
}

void Emulator::ClearReceived(int card) {
    std::unique_lock lock(mu_);
    Card &c = Get(card);
    // Both go together, since the ends are offsets into the bytes.
    c.rxBytes.clear();
    c.rxEnds.clear();
}

bool Emulator::WaitReceived(int card, std::size_t count, std::chrono::milliseconds timeout) {
    return WaitUntil(card, timeout, [&] { return cards_[card]->rxEnds.size() >= count; });
}

std::size_t Emulator::InputReportsSent(int card) {
    std::unique_lock lock(mu_);
    return Get(card).sent;
}

bool Emulator::WaitInputReportsSent(int card, std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // The count runs on across unplug and plug, so n is a total: to wait for five more, pass
    // InputReportsSent plus 5.
    return changed_.wait_for(lock, timeout, [&] { return Get(card).sent >= n; });
}

CardState Emulator::State(int card) {
    return Inspect(card, [&] { return cards_[card]->model.State(); });
}

void Emulator::SetReceiveHook(ReceiveHook hook) {
    std::unique_lock lock(mu_);
    // Under the lock, so no Receive is running the old hook while it is replaced.
    hook_ = std::move(hook);
}

} // namespace hidcardsim
