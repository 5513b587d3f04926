// Wake-up words: how a waiting caller sleeps until the reader thread (or a
// close, or a failure) has stored something it may be waiting for.  The word
// counts events.  A caller tests what it waits for and notes the word's
// value with the card's lock held, then sleeps; whoever stores does so with
// the lock held and notifies the word once the lock is released, so the
// woken caller does not block on the lock at once.  A caller may first watch
// the word for a few microseconds (the spin), for an event that is that
// close.
#pragma once

#include "lock.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <pthread.h>

namespace hidcard {

struct WakeWord {
    std::atomic<std::uint32_t> value{0};
#if HIDCARD_WAIT_CONDVAR
    CondVar cond;
#else
    std::atomic<int> sleepers{0}; // callers inside the futex wait
#endif
};

// The word's value now, to compare with after a sleep.
inline std::uint32_t Seen(const WakeWord &word) {
    return word.value.load(std::memory_order_relaxed);
}

// Sleeps until the word is notified after it had the value seen, or until
// the absolute monotonic deadline.  With spinNs > 0 it first watches the
// word for up to that long, and may return after the watch alone.  lock is
// held on entry and on return, released while the caller watches or sleeps;
// the caller tests again what it waits for.  False when the deadline passed.
bool Sleep(WakeWord &word, Mutex &lock, std::uint32_t seen, const timespec &deadline, long spinNs)
    REQUIRES(lock);

// Without sleepers again, in a child after fork().
void ResetAfterFork(WakeWord &word);

// Marks an event and wakes every sleeper of the word (no system call when
// nobody sleeps); made after what the sleepers wait for was stored.
void Notify(WakeWord &word);

} // namespace hidcard
