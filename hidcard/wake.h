// Wake-up words: how a waiting caller sleeps until the reader thread (or a
// close, or a failure) has stored something it may be waiting for.  A caller
// notes the word's value under cardLock, releases the lock and sleeps while
// the word still has that value; whoever stores changes the word under the
// lock and wakes the sleepers after releasing it.  Unlike a condition
// variable, the woken caller does not take the mutex back as contended, so
// its next unlock costs no system call, and nobody is woken in vain.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

namespace hidcard {

struct WakeWord {
    std::atomic<std::uint32_t> value{0};
    std::atomic<int> sleepers{0}; // callers inside the futex wait
};

// Sleeps while word.value == seen, until the absolute monotonic deadline.
// Spins first for up to spinNs (0: not at all), for an event that is
// microseconds away.  Returns false when the deadline passed.
bool WaitWord(WakeWord &word, std::uint32_t seen, const timespec &deadline, long spinNs);

// Marks an event: changes the word and wakes every sleeper (no system call
// when nobody sleeps).
void Notify(WakeWord &word);

} // namespace hidcard
