#include "hidcardsim/uhid_transport.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace hidcardsim {

struct UhidTransport::Card {
    Card(int n, TimePoint now) : number(n), model(now) {}

    int number;
    CardModel model;
    UhidDevice dev;
    bool started = false; // between UHID_START and UHID_STOP: input is accepted
    bool opened = false;  // between UHID_OPEN and UHID_CLOSE
    std::vector<std::vector<std::uint8_t>> received;
    std::size_t sent = 0;
    long disconnectAfter = -1;
};

class UhidTransport::Sink final : public ReportSink {
  public:
    Sink(UhidTransport &t, Card &c) : t_(t), c_(c) {}
    void Send(const std::uint8_t *data, std::size_t len) override { t_.Emit(c_, data, len); }

  private:
    UhidTransport &t_;
    Card &c_;
};

UhidTransport::UhidTransport(std::string node) : node_(std::move(node)) {
    server_.Start([this] { Run(); });
}

UhidTransport::~UhidTransport() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
        server_.Wake();
    }
    server_.Join();
    for (auto &c : cards_)
        if (c)
            c->dev.Close();
}

UhidTransport::Card &UhidTransport::Get(int card) {
    if (card < 0 || card >= kMaxCards || !cards_[card])
        throw std::invalid_argument("card " + std::to_string(card) + " is not emulated");
    return *cards_[card];
}

void UhidTransport::AddCard(int card) {
    if (card < 0 || card >= kMaxCards)
        throw std::invalid_argument("card " + std::to_string(card) + " is out of range 0..3");
    std::lock_guard lock(mu_);
    if (cards_[card])
        return;
    auto c = std::make_unique<Card>(card, Clock::now());
    std::string error;
    if (!c->dev.Open(node_.c_str(), error) || !c->dev.Plug(card, error))
        throw std::runtime_error(error);
    // The loop drains every queued event per wake-up.
    fcntl(c->dev.fd(), F_SETFL, fcntl(c->dev.fd(), F_GETFL) | O_NONBLOCK);
    cards_[card] = std::move(c);
    server_.Wake();
}

void UhidTransport::Unplug(int card) {
    std::lock_guard lock(mu_);
    Card &c = Get(card);
    c.dev.Unplug();
    c.started = c.opened = false;
    changed_.notify_all();
}

void UhidTransport::Plug(int card) {
    std::lock_guard lock(mu_);
    Card &c = Get(card);
    if (c.dev.plugged())
        return;
    std::string error;
    if (!c.dev.Plug(card, error))
        throw std::runtime_error(error);
    c.model.PowerOn(Clock::now());
    server_.Wake();
}

bool UhidTransport::Plugged(int card) {
    std::lock_guard lock(mu_);
    return Get(card).dev.plugged();
}

void UhidTransport::Emit(Card &c, const std::uint8_t *data, std::size_t len) {
    if (!c.started)
        return; // the kernel takes input only from a started device
    if (c.dev.SendInput(data, len) != 0)
        return;
    ++c.sent;
    changed_.notify_all();
    if (c.disconnectAfter > 0 && --c.disconnectAfter == 0) {
        c.disconnectAfter = -1;
        c.dev.Unplug();
        c.started = c.opened = false;
    }
}

void UhidTransport::Drain(Card &c, TimePoint now) {
    UhidEvent ev;
    while (c.dev.ReadEvent(ev) == 0) {
        switch (ev.kind) {
        case UhidEvent::kStart:
            c.started = true;
            break;
        case UhidEvent::kStop:
            c.started = false;
            break;
        case UhidEvent::kOpen:
            c.opened = true;
            break;
        case UhidEvent::kClose:
            c.opened = false;
            break;
        case UhidEvent::kOutput:
            c.received.emplace_back(ev.data.begin(), ev.data.begin() + ev.size);
            if (hook_)
                hook_(c.number, ev.data.data(), ev.size);
            c.model.OnOutputReport(ev.data.data(), ev.size, now);
            break;
        case UhidEvent::kOther:
            break;
        }
        changed_.notify_all();
    }
}

void UhidTransport::Run() {
    std::vector<pollfd> fds;
    std::vector<Card *> owners;
    std::unique_lock lock(mu_);
    while (!stop_) {
        TimePoint now = Clock::now();
        TimePoint next = TimePoint::max();
        fds.assign(1, {server_.WakeFd(), POLLIN, 0});
        owners.assign(1, nullptr);
        for (auto &slot : cards_) {
            if (!slot)
                continue;
            Card &c = *slot;
            if (c.started) {
                Sink sink(*this, c);
                c.model.Poll(now, sink);
                if (c.started)
                    next = std::min(next, c.model.NextDeadline());
            }
            fds.push_back({c.dev.fd(), POLLIN, 0});
            owners.push_back(&c);
        }
        int timeoutMs = -1;
        if (next != TimePoint::max()) {
            auto us = std::chrono::duration_cast<std::chrono::microseconds>(next - now).count();
            timeoutMs = static_cast<int>(std::clamp<long long>((us + 999) / 1000, 0, 60000));
        }
        lock.unlock();
        const int ready = poll(fds.data(), fds.size(), timeoutMs);
        lock.lock();
        server_.ClearWakes();
        if (ready <= 0)
            continue;
        now = Clock::now();
        for (std::size_t i = 1; i < fds.size(); ++i)
            if (fds[i].revents & POLLIN)
                Drain(*owners[i], now);
    }
}

void UhidTransport::ModelCall(int card, ModelFn call) {
    std::lock_guard lock(mu_);
    call(Get(card).model);
    server_.Wake();
}

void UhidTransport::SetFault(int card, Fault f, bool on) {
    Call(card, [&](CardModel &m) { m.SetFault(f, on); });
}

void UhidTransport::DisconnectAfter(int card, int reports) {
    std::lock_guard lock(mu_);
    Card &c = Get(card);
    c.disconnectAfter = reports > 0 ? reports : -1;
    if (reports == 0) {
        c.dev.Unplug();
        c.started = c.opened = false;
        changed_.notify_all();
    }
}

void UhidTransport::InjectReport(int card, const std::uint8_t *data, std::size_t len) {
    if (len < 1 || len > 64)
        throw std::invalid_argument("an injected report is 1..64 bytes, not " +
                                    std::to_string(len));
    std::lock_guard lock(mu_);
    Emit(Get(card), data, len);
}

std::vector<std::vector<std::uint8_t>> UhidTransport::Received(int card) {
    std::lock_guard lock(mu_);
    return Get(card).received;
}

void UhidTransport::ClearReceived(int card) {
    std::lock_guard lock(mu_);
    Get(card).received.clear();
}

template <class Pred> bool UhidTransport::WaitFor(std::chrono::milliseconds timeout, Pred pred) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, pred);
}

bool UhidTransport::WaitReceived(int card, std::size_t count, std::chrono::milliseconds timeout) {
    return WaitFor(timeout, [&] { return Get(card).received.size() >= count; });
}

std::size_t UhidTransport::InputReportsSent(int card) {
    std::lock_guard lock(mu_);
    return Get(card).sent;
}

bool UhidTransport::WaitInputReportsSent(int card, std::size_t n,
                                         std::chrono::milliseconds timeout) {
    return WaitFor(timeout, [&] { return Get(card).sent >= n; });
}

bool UhidTransport::Opened(int card) {
    std::lock_guard lock(mu_);
    return Get(card).opened;
}

bool UhidTransport::WaitOpened(int card, bool opened, std::chrono::milliseconds timeout) {
    return WaitFor(timeout, [&] { return Get(card).opened == opened; });
}

CardState UhidTransport::State(int card) {
    std::lock_guard lock(mu_);
    return Get(card).model.State();
}

void UhidTransport::SetReceiveHook(ReceiveHook hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
}

} // namespace hidcardsim
