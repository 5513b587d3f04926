// Starts the program's own threads: obj->run() on a new thread that has
// SIGINT and SIGTERM blocked, so the signals reach the main thread or the
// library's threads and never interrupt this thread's calls.
#ifndef HIDCARDCMD_THREAD_START_H
#define HIDCARDCMD_THREAD_START_H

#include <csignal>
#include <pthread.h>

namespace hidcardcmd {

template <class T, void (T::*Run)()> int startThread(pthread_t &thread, T *obj) {
    sigset_t blocked, old;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, &old);
    const int rc = pthread_create(
        &thread, nullptr,
        [](void *p) -> void * {
            (static_cast<T *>(p)->*Run)();
            return nullptr;
        },
        obj);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return rc;
}

} // namespace hidcardcmd

#endif
