// The reader thread of an open card and what it stores.
#pragma once

#include "cards.h"

namespace hidcard {

// Stores one input report, read from the device at timestampNs, into the
// record (cardLock held) and returns the wait kinds it ends, as a bit set
// (1 << WaitKind).  ready is the card's event descriptor.
unsigned StoreReport(CardRecord &rec, const ReadyFd &ready, const std::uint8_t *report,
                     long long timestampNs);

// The wait kinds that have a caller waiting, as a bit set (1 << WaitKind).
unsigned WaitingKinds(const CardSlot &slot) REQUIRES(slot.cardLock);

// The reader thread of the card slot arg points to: reads, stores and wakes
// until close stops it or a read fails, and stays aside while callers read
// the device themselves (see MayLead).
void *ReaderMain(void *arg);

// The lead: a caller that waits on a card, or answers from its record,
// reads the device itself when nobody else does.  True when a caller may
// take the lead now: the card is open (or opening), neither failed, closing
// nor away (but for a reconnect's own read-back), and neither the reader
// nor another caller reads it.
bool MayLead(const CardSlot &slot) REQUIRES(slot.cardLock);

// With MayLead true: takes the lead and reads one report until deadlineNs,
// a DeviceRead bound (with cardLock released; kReadQueued takes only a
// report queued already, with the lock held), and stores it as the reader
// does, or fails the card as the reader does; then gives the lead back and
// wakes every waiter, so the ones the report concerns take it and one of
// the others leads next.  True when a report was stored; backlog (may be
// null) tells whether more were queued behind it.
bool LeadRead(CardSlot &slot, long long deadlineNs, bool *backlog = nullptr)
    REQUIRES(slot.cardLock);

// A drain reads at most this many queued reports (the kernel's queue of a
// hidraw device holds 64).
inline constexpr int kDrainMax = 64;

// Reads up to max reports already queued while MayLead holds.
void Drain(CardSlot &slot, int max) REQUIRES(slot.cardLock);

// A caller takes a report or waits for one (now: the monotonic time): the
// reader stays aside for a lease from now, or, when it is reading, steps
// aside after its next report.
void KeepAside(CardSlot &slot, long long now) REQUIRES(slot.cardLock);

// Whether the event descriptor may watch the device's read handle now: it
// is neither away nor being replaced by a reconnect.
bool MayWatchDevice(const CardSlot &slot) REQUIRES(slot.cardLock);

// The reader reads again now unless somebody else reads (its lease is
// over).
void ResumeReader(CardSlot &slot) REQUIRES(slot.cardLock);

// Ends the reader's wait aside and a caller's read of the device (close,
// reconnect: nobody may lead any more once stopReader is set).
void WakeReaders(CardSlot &slot, int card) REQUIRES(slot.cardLock);

// Starts a library thread with every signal blocked (signals belong to the
// application's threads): 0 or the error number.
int StartThread(pthread_t *thread, void *(*main)(void *), void *arg);
// Starts the slot's reader; joins it once (0 when none runs).
int StartReader(CardSlot &slot);
int JoinReader(CardSlot &slot);
// Finds the card and opens both its handles: 0, or -1 with "K8055 card
// number %d not present" or "Cannot open K8055 card number %d - %s".
int OpenHandles(int card);
// Closes both handles of a card: 0, or -1 with the message set.
int DeviceClose(int card);

} // namespace hidcard
