// The queue of input reports that hidcard_recv_raw and hidcard_recv_event
// take from, with each report's arrival time and sequence number, and the
// readiness of the card's event descriptor.  Everything that decides who
// reads the device stays outside: the reader only pushes, the callers only
// take, both with the card's lock held.
//
// The ring's readiness is an eventfd whose counter is nonzero exactly while
// the ring holds a report (or for good once the card failed or is closing):
// a push into an empty ring writes it, the take that empties the ring reads
// it back to zero.  Both happen under the card's lock, so at every moment
// the lock is free the eventfd's readiness and the ring agree, whatever
// number of threads poll it and take from the ring.  It is kept so only
// once a caller asked for it (armed): a program that never polls it pays
// no system call per report.
//
// The descriptor a caller polls (EventPoll) is an epoll descriptor over
// that eventfd and the card's device: readable while a report is queued in
// the ring or waits in the device, which the next take reads first.  So an
// event loop is woken by the device itself, with no thread in between,
// whenever the card's reader is aside.
#pragma once

#include "common/wake_fd.h"
#include "protocol.h"

#include <cstdint>

namespace hidcard {

inline constexpr int kRawSlots = 32;

// One report as the reader read it.
struct QueuedReport {
    std::uint8_t bytes[kInputReportSize];
    std::uint64_t timestampNs; // CLOCK_MONOTONIC when read from the device
    std::uint64_t sequence;    // 1 for the first input report read since open
    std::uint32_t flags;       // HIDCARD_EVENT_* (the first report after a reconnect)
    std::uint32_t reconnects;  // times the card came back before it was read
};

// The ring: the latest kRawSlots reports; a full ring drops its oldest.  A
// plain record, cleared with the card's record at every open.
struct EventRing {
    QueuedReport slot[kRawSlots];
    std::int32_t write;
    std::int32_t read;
    std::int32_t count;
    std::uint64_t lastSequence;  // of the latest report pushed
    std::uint64_t takenSequence; // of the latest report taken
    bool finished;               // failed or closing: the descriptor stays readable
    bool gapPending;             // the next report pushed is the first after a reconnect
    bool armed;                  // a caller has the descriptor: keep it in step
    bool held;                   // a receive under way leaves the eventfd alone (HoldRing)
    std::uint32_t reconnects;    // times the card came back since open
};

using ReadyFd = hidcard_common::WakeFd;

// The card's event descriptor: an epoll descriptor (close-on-exec,
// level-triggered) over the ring's eventfd and the device's read handle.
class EventPoll {
  public:
    EventPoll() = default;
    ~EventPoll() { Close(); }
    EventPoll(const EventPoll &) = delete;
    EventPoll &operator=(const EventPoll &) = delete;

    // Creates it over the eventfd: 0, or the errno with nothing created.
    int Open(const ReadyFd &ready);
    bool IsOpen() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    // Watches a device's read handle too, or no longer (it went away, or a
    // reconnect replaces it); nothing when the descriptor is not open.
    void Watch(int deviceFd) const;
    void Unwatch(int deviceFd) const;
    // Forgets the descriptor before it closes it (as WakeFd::Close).
    void Close();

  private:
    int fd_ = -1;
};

// Stores a report read at timestampNs and makes the descriptor readable
// when the ring was empty.
void PushReport(EventRing &ring, const ReadyFd &ready, const std::uint8_t *bytes,
                std::uint64_t timestampNs);

// Takes the oldest report into out (may be null) and returns how many
// reports the ring dropped since the previous take; the take that empties
// the ring clears the descriptor.  The ring must not be empty.
std::uint32_t TakeReport(EventRing &ring, const ReadyFd &ready, QueuedReport *out);

// A receive that finds the ring empty with nobody else waiting holds it
// until it returns: pushes and takes leave the eventfd alone meanwhile (two
// system calls per report saved), and the release sets the eventfd by what
// the ring then holds.  A hold is a flag, not a count: a release ends every
// hold, which only brings back the rule above early.
void HoldRing(EventRing &ring);
void ReleaseRing(EventRing &ring, const ReadyFd &ready);

// The card failed or is being closed: the descriptor is readable from now
// on, so a poll on it returns and the next call reports why.
void FinishRing(EventRing &ring, const ReadyFd &ready);

// A caller takes the descriptor: from now on it follows the ring, starting
// readable when reports are waiting already.
void ArmRing(EventRing &ring, const ReadyFd &ready);

} // namespace hidcard
