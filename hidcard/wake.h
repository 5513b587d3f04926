// Wake-up words: how a waiting caller sleeps until the reader thread (or a
// close, or a failure) has stored something it may be waiting for.  The word
// counts events.  A caller notes its value with the card's lock held and
// sleeps while it keeps that value; whoever stores changes the word with the
// same lock held (Mark) and wakes the sleepers once the lock is released
// (Wake), so the woken caller does not block on it at once.  A caller may
// first watch the word for a few microseconds (the spin), for an event that
// is that close.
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
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
#else
    std::atomic<int> sleepers{0}; // callers inside the futex wait
#endif
};

// The word's value now, to compare with after a sleep.
inline std::uint32_t Seen(const WakeWord &word) {
    return word.value.load(std::memory_order_relaxed);
}

// Sleeps while word's value is seen, until the absolute monotonic deadline:
// lock is held on entry and on return, released while the caller watches
// (up to spinNs, 0: not at all) and sleeps.  False when the deadline passed.
bool Sleep(WakeWord &word, Mutex &lock, std::uint32_t seen, const timespec &deadline, long spinNs)
    REQUIRES(lock);

// Marks an event, with the lock of the sleepers held.
inline void Mark(WakeWord &word) {
    word.value.fetch_add(1, std::memory_order_seq_cst);
}

// Wakes every sleeper of the word (no system call when nobody sleeps).
void Wake(WakeWord &word);

} // namespace hidcard
