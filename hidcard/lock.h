// The library's one mutex and its one guard, with the lock rules stated for
// clang's thread-safety analysis (-Wthread-safety): GUARDED_BY names the lock
// of a field, REQUIRES the lock a function must be called with, EXCLUDES one
// it must be called without, ACQUIRE/RELEASE what a function takes or gives
// back.  Other compilers see plain code.
#pragma once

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
    // For a condition variable's wait, which releases and retakes it.
    pthread_mutex_t *Native() { return &m_; }

  private:
    pthread_mutex_t m_ = PTHREAD_MUTEX_INITIALIZER;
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
