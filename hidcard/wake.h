// Wake-up words: how a waiting caller sleeps until the reader thread (or a
// close, or a failure) has stored something it may be waiting for.  Each
// kind of wait has one word: a condition variable on the card's lock, and a
// count of events.  A caller tests what it waits for with the lock held and
// sleeps on the condition variable; whoever stores does so with the lock
// held and notifies the word once the lock is released, so the woken caller
// does not block on the lock at once.  A caller may first watch the count
// for a few microseconds (the spin), for an event that is that close.
#pragma once

#include "lock.h"

#include <atomic>
#include <cstdint>
#include <ctime>

namespace hidcard {

struct WakeWord {
    std::atomic<std::uint32_t> value{0}; // counts events, for the spin
    CondVar cond;                        // sleepers wait here, with cardLock
};

// The word's count now, for a spin to watch.
inline std::uint32_t Seen(const WakeWord &word) {
    return word.value.load(std::memory_order_relaxed);
}

// With spinNs == 0: sleeps on the word's condition variable until it is
// notified or the absolute monotonic deadline passes (false then).  With
// spinNs > 0: only watches the count for up to spinNs, or until it no
// longer is seen, and returns true.  lock is held on entry and on return,
// released while the caller sleeps or watches; the caller tests again what
// it waits for either way.
bool Sleep(WakeWord &word, Mutex &lock, std::uint32_t seen, const timespec &deadline, long spinNs)
    REQUIRES(lock);

// Without sleepers again, in a child after fork().
void ResetAfterFork(WakeWord &word);

// Counts an event and wakes every sleeper of the word (no system call when
// nobody sleeps); made after what the sleepers wait for was stored.
void Notify(WakeWord &word);

} // namespace hidcard
