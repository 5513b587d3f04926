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

} // namespace hidcard
