// A server thread of the emulator takes no signal: signals belong to the
// program's own threads (a command run under `--`, the main loop's signalfd).
#pragma once

#include <csignal>
#include <pthread.h>
#include <thread>
#include <utility>

namespace hidcardsim {

// Starts f on a new thread with every signal blocked; the caller's mask is
// restored whether or not the thread could be made.
template <class F> std::thread QuietThread(F &&f) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    struct Restore {
        sigset_t &mask;
        ~Restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    } restore{old};
    return std::thread(std::forward<F>(f));
}

} // namespace hidcardsim
