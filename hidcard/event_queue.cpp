/*
 * Moves reports through a fixed ring and touches the eventfd only when the ring turns empty or
 * non-empty, or when its mode changes. Pushes and takes leave the eventfd alone while the ring is
 * unarmed, held or finished, so arming and releasing must catch up on what was queued meanwhile.
 * Nothing here locks; callers serialize the ring calls. EventPoll combines that eventfd with the
 * device's handle.
 */
#include "event_queue.h"

#include <cerrno>
#include <cstring>
#include <sys/epoll.h>
#include <unistd.h>

namespace hidcard {

void PushReport(EventRing &ring, const ReadyFd &ready, const std::uint8_t *bytes,
                std::uint64_t timestampNs) {
    QueuedReport &r = ring.slot[ring.write];
    memcpy(r.bytes, bytes, kInputReportSize);
    r.timestampNs = timestampNs;
    r.sequence = ++ring.lastSequence;
    r.flags = ring.gapPending ? HIDCARD_EVENT_AFTER_GAP : 0;
    r.reconnects = ring.reconnects;
    ring.gapPending = false;
    ring.write = (ring.write + 1) % kRawSlots;
    // In a full ring the new report has just overwritten the oldest, so read moves past it and
    // count stays at 32: with read and write both 5, slot 5 is replaced and read becomes 6.
    if (ring.count == kRawSlots) {
        ring.read = (ring.read + 1) % kRawSlots;
        return; // the descriptor is readable already
    }
    if (ring.count++ == 0 && ring.armed && !ring.finished && !ring.held)
        ready.Signal();
}

std::uint32_t TakeReport(EventRing &ring, const ReadyFd &ready, QueuedReport *out) {
    const QueuedReport &r = ring.slot[ring.read];
    // Every sequence number between the previous take and this one belongs
    // to a report the ring dropped.
    const auto lost = static_cast<std::uint32_t>(r.sequence - ring.takenSequence - 1);
    // If 4 was taken last and the oldest left is 7, lost is 7 - 4 - 1 = 2.
    ring.takenSequence = r.sequence;
    if (out != nullptr)
        *out = r;
    ring.read = (ring.read + 1) % kRawSlots;
    if (--ring.count == 0 && ring.armed && !ring.finished && !ring.held)
        ready.Drain();
    return lost;
}

void HoldRing(EventRing &ring) {
    ring.held = true;
}

void ReleaseRing(EventRing &ring, const ReadyFd &ready) {
    ring.held = false;
    // Held from empty, so the eventfd is clear unless the ring finished.
    if (ring.count > 0 && ring.armed && !ring.finished)
        ready.Signal();
}

void FinishRing(EventRing &ring, const ReadyFd &ready) {
    if (ring.finished)
        return;
    ring.finished = true;
    // Signals even when unarmed or held, since ArmRing and ReleaseRing skip a finished ring.
    if (ready.IsOpen())
        ready.Signal();
}

void ArmRing(EventRing &ring, const ReadyFd &ready) {
    if (ring.armed)
        return;
    ring.armed = true;
    // A finished ring signalled the descriptor already.
    if (ring.count > 0 && !ring.finished)
        ready.Signal();
}

int EventPoll::Open(const ReadyFd &ready) {
    Close();
    const int fd = epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0)
        return errno;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = ready.Fd();
    if (epoll_ctl(fd, EPOLL_CTL_ADD, ready.Fd(), &ev) != 0) {
        // Saved first because close may change errno.
        const int err = errno;
        close(fd);
        return err;
    }
    fd_ = fd;
    return 0;
}

void EventPoll::Watch(int deviceFd) const {
    if (fd_ < 0 || deviceFd < 0)
        return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = deviceFd;
    epoll_ctl(fd_, EPOLL_CTL_ADD, deviceFd, &ev);
}

// Call this before deviceFd is closed; afterwards the number may be invalid or name another file.
void EventPoll::Unwatch(int deviceFd) const {
    if (fd_ >= 0 && deviceFd >= 0)
        epoll_ctl(fd_, EPOLL_CTL_DEL, deviceFd, nullptr);
}

void EventPoll::Close() {
    const int fd = fd_;
    fd_ = -1;
    if (fd >= 0)
        close(fd);
}

} // namespace hidcard
