#include "wake.h"

#include "clock.h"

#include <cerrno>
#include <climits>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace hidcard {

namespace {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Watches the word for up to spinNs; true when it changed.
bool Spin(const WakeWord &word, std::uint32_t seen, long spinNs) {
    if (spinNs <= 0)
        return false;
    const long long end = NowNs() + spinNs;
    do {
        for (int i = 0; i < 64; ++i) {
            if (word.value.load(std::memory_order_acquire) != seen)
                return true;
            CpuRelax();
        }
    } while (NowNs() < end);
    return false;
}

} // namespace

#if HIDCARD_WAIT_CONDVAR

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
    word.value.fetch_add(1, std::memory_order_seq_cst);
    word.cond.Broadcast();
}

void ResetAfterFork(WakeWord &word) {
    word.cond.Reinit();
}

#else

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "a futex word is a plain 32-bit integer");

namespace {

std::uint32_t *Raw(WakeWord &word) {
    return reinterpret_cast<std::uint32_t *>(&word.value);
}

} // namespace

bool Sleep(WakeWord &word, Mutex &lock, std::uint32_t seen, const timespec &deadline, long spinNs) {
    lock.Unlock();
    bool inTime = true;
    if (!Spin(word, seen, spinNs)) {
        // The sleeper count and the word are both sequentially consistent: a
        // notifier that changed the word after this load sees the count.
        word.sleepers.fetch_add(1, std::memory_order_seq_cst);
        while (word.value.load(std::memory_order_seq_cst) == seen) {
            // FUTEX_WAIT_BITSET takes an absolute deadline on the monotonic clock.
            long rc = syscall(SYS_futex, Raw(word), FUTEX_WAIT_BITSET_PRIVATE, seen, &deadline,
                              nullptr, FUTEX_BITSET_MATCH_ANY);
            if (rc != 0 && errno == ETIMEDOUT) {
                inTime = false;
                break;
            }
        }
        word.sleepers.fetch_sub(1, std::memory_order_seq_cst);
    }
    lock.Lock();
    return inTime;
}

void ResetAfterFork(WakeWord &word) {
    word.sleepers.store(0, std::memory_order_relaxed);
}

void Notify(WakeWord &word) {
    word.value.fetch_add(1, std::memory_order_seq_cst);
    if (word.sleepers.load(std::memory_order_seq_cst) > 0)
        syscall(SYS_futex, Raw(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

#endif

} // namespace hidcard
