// The reader thread of an open card and what it stores.
#pragma once

#include "cards.h"

namespace hidcard {

// Stores one input report, read from the device at timestampNs, into the
// record (cardLock held) and returns the wait kinds it ends, as a bit set
// (1 << WaitKind).  ready is the card's event descriptor.
unsigned StoreReport(CardRecord &rec, const ReadyFd &ready, const std::uint8_t *report,
                     long long timestampNs);

// The reader thread of the card slot arg points to: reads, stores and wakes
// until close stops it or a read fails.
void *ReaderMain(void *arg);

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
