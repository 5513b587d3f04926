// The library's one mutex, its one guard and its condition variable, with the lock rules stated for
// clang's thread-safety analysis (-Wthread-safety): GUARDED_BY names the lock
// of a field, REQUIRES the lock a function must be called with, EXCLUDES one
// it must be called without, ACQUIRE/RELEASE what a function takes or gives
// back.  Other compilers see plain code.
#pragma once

#include <cerrno>
#include <ctime>
#include <pthread.h>

#if defined(__clang__)
#define HIDCARD_TSA(x) __attribute__((x))
#else
#define HIDCARD_TSA(x)
#endif

#define CAPABILITY(x) HIDCARD_TSA(capability(x))
#define SCOPED_CAPABILITY HIDCARD_TSA(scoped_lockable)
#define GUARDED_BY(x) HIDCARD_TSA(guarded_by(x))
#define REQUIRES(...) HIDCARD_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) HIDCARD_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) HIDCARD_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) HIDCARD_TSA(release_capability(__VA_ARGS__))
// For the one function that runs where no other thread exists (a child
// after fork()) and so touches guarded fields without their locks.
#define NO_THREAD_SAFETY_ANALYSIS HIDCARD_TSA(no_thread_safety_analysis)

namespace hidcard {

// A pthread mutex that needs no initialisation call and no destruction, so
// it can live in static storage for the life of the process.
class CAPABILITY("mutex") Mutex {
  public:
    constexpr Mutex() = default;
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;

    void Lock() ACQUIRE() { pthread_mutex_lock(&m_); }
    void Unlock() RELEASE() { pthread_mutex_unlock(&m_); }
    // Unlocked again, in a child after fork(), where its holder is gone.
    void Reinit() { pthread_mutex_init(&m_, nullptr); }

  private:
    friend class CondVar;
    pthread_mutex_t m_ = PTHREAD_MUTEX_INITIALIZER;
};

// A pthread condition variable, static like Mutex.  Its waits release the
// mutex while they sleep and hold it again when they return; a wait may
// return without a signal, so the caller tests its condition again.
class CondVar {
  public:
    constexpr CondVar() = default;
    CondVar(const CondVar &) = delete;
    CondVar &operator=(const CondVar &) = delete;

    void Wait(Mutex &m) REQUIRES(m) { pthread_cond_wait(&c_, &m.m_); }
    // As Wait, until an absolute deadline on the monotonic clock: false once
    // it has passed.
    bool WaitUntil(Mutex &m, const timespec &deadline) REQUIRES(m) {
        return pthread_cond_clockwait(&c_, &m.m_, CLOCK_MONOTONIC, &deadline) != ETIMEDOUT;
    }
    void Signal() { pthread_cond_signal(&c_); }
    void Broadcast() { pthread_cond_broadcast(&c_); }
    // Without waiters again, in a child after fork().
    void Reinit() { pthread_cond_init(&c_, nullptr); }

  private:
    pthread_cond_t c_ = PTHREAD_COND_INITIALIZER;
};

// Holds a mutex for its scope; Unlock and Lock give it up for a stretch
// inside the scope (a send made without the lock).
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex &m) ACQUIRE(m) : m_(m) { m_.Lock(); }
    ~MutexLock() RELEASE() {
        if (held_)
            m_.Unlock();
    }
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

    void Unlock() RELEASE() {
        held_ = false;
        m_.Unlock();
    }
    void Lock() ACQUIRE() {
        m_.Lock();
        held_ = true;
    }

  private:
    Mutex &m_;
    bool held_ = true;
};

} // namespace hidcard
