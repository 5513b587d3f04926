/*
 * Gives the Emulator base class one uhid device per card through the private overrides. Connect
 * opens the node and plugs the device in; Drain then turns the kernel's events into the started
 * and opened flags and passes output reports to Receive. Send depends on started, the two public
 * queries on opened.
 */
#include "hidcardsim/uhid_transport.h"

#include <fcntl.h>
#include <stdexcept>

namespace hidcardsim {

UhidTransport::UhidTransport(std::string node) : node_(std::move(node)) {
    // Runs here because in the base constructor virtual calls would not yet reach the overrides,
    // and devices_ would not exist.
    Start();
}

UhidTransport::~UhidTransport() {
    // Must happen before the base destructor, when the overrides and devices_ are gone.
    Stop();
}

void UhidTransport::Connect(int card) {
    UhidDevice &dev = devices_[card].dev;
    std::string error;
    // The node stays open across Disconnect, so a replug goes straight to Plug.
    if (dev.fd() < 0) {
        if (!dev.Open(node_.c_str(), error))
            throw std::runtime_error(error);
        // The server drains every queued event per wake-up.
        fcntl(dev.fd(), F_SETFL, fcntl(dev.fd(), F_GETFL) | O_NONBLOCK);
    }
    if (!dev.Plug(card, error))
        throw std::runtime_error(error);
}

void UhidTransport::Disconnect(int card) {
    Device &d = devices_[card];
    d.dev.Unplug();
    // Cleared at once rather than when kStop is read, so Send refuses input until the next kStart.
    d.started = d.opened = false;
}

bool UhidTransport::Send(int card, const std::uint8_t *data, std::size_t len) {
    // The kernel takes input only from a started device.
    return devices_[card].started && devices_[card].dev.SendInput(data, len) == 0;
}

void UhidTransport::Watch(int card, std::vector<pollfd> &fds) {
    // Also while unplugged: the kernel's late events are read.
    if (devices_[card].dev.fd() >= 0)
        fds.push_back({devices_[card].dev.fd(), POLLIN, 0});
}

void UhidTransport::Serve(int card, const pollfd &ready, TimePoint now) {
    if (ready.revents & POLLIN)
        Drain(card, now);
}

bool UhidTransport::Drain(int card, TimePoint now) {
    Device &d = devices_[card];
    bool any = false;
    UhidEvent ev;
    // Any error ends the loop; an empty queue does so with EAGAIN, because Connect made the
    // descriptor non-blocking.
    while (d.dev.ReadEvent(ev) == 0) {
        any = true;
        switch (ev.kind) {
        case UhidEvent::kStart:
            d.started = true;
            break;
        case UhidEvent::kStop:
            d.started = false;
            break;
        case UhidEvent::kOpen:
            d.opened = true;
            break;
        case UhidEvent::kClose:
            d.opened = false;
            break;
        case UhidEvent::kOutput:
            Receive(card, ev.data.data(), ev.size, now);
            break;
        case UhidEvent::kOther:
            break;
        }
        Changed();
    }
    return any;
}

bool UhidTransport::Opened(int card) {
    return Inspect(card, [&] { return devices_[card].opened; });
}

bool UhidTransport::WaitOpened(int card, bool opened, std::chrono::milliseconds timeout) {
    return WaitUntil(card, timeout, [&] { return devices_[card].opened == opened; });
}

} // namespace hidcardsim
