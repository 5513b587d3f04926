// Holds a pthread mutex for a scope.
#ifndef HIDCARDCMD_MUTEX_GUARD_H
#define HIDCARDCMD_MUTEX_GUARD_H

#include <pthread.h>

namespace hidcardcmd {

class MutexGuard {
  public:
    explicit MutexGuard(pthread_mutex_t &m) : m_(m) { pthread_mutex_lock(&m_); }
    ~MutexGuard() { pthread_mutex_unlock(&m_); }
    MutexGuard(const MutexGuard &) = delete;
    MutexGuard &operator=(const MutexGuard &) = delete;

  private:
    pthread_mutex_t &m_;
};

} // namespace hidcardcmd

#endif
