#include "wake.h"

#include "clock.h"

namespace hidcard {

namespace {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Watches the word for up to spinNs, or until it no longer has the value seen.
void Spin(const WakeWord &word, std::uint32_t seen, long spinNs) {
    const long long end = NowNs() + spinNs;
    do {
        for (int i = 0; i < 64; ++i) {
            if (word.value.load(std::memory_order_acquire) != seen)
                return;
            CpuRelax();
        }
    } while (NowNs() < end);
}

} // namespace

// The condition variable waits on cardLock itself: what the caller tested
// was stored with that lock held, so a notification cannot fall between the
// test and the wait.  After a spin the caller tests again before it sleeps.
bool Sleep(WakeWord &word, Mutex &lock, std::uint32_t seen, const timespec &deadline, long spinNs) {
    if (spinNs > 0) {
        lock.Unlock();
        Spin(word, seen, spinNs);
        lock.Lock();
        return true;
    }
    return word.cond.WaitUntil(lock, deadline);
}

void Notify(WakeWord &word) {
    word.value.fetch_add(1, std::memory_order_release);
    word.cond.Broadcast();
}

void ResetAfterFork(WakeWord &word) {
    word.cond.Reinit();
}

} // namespace hidcard
