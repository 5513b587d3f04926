// SIGINT and SIGTERM in the interactive mode: a flag and a wake-up
// descriptor that the handler sets, so every wait of the program sees a
// signal at once, wherever it is delivered.
#ifndef HIDCARDCMD_SIGNALS_H
#define HIDCARDCMD_SIGNALS_H

#include <atomic>

namespace hidcardcmd {

// Set by the handler, never cleared.
extern std::atomic<int> signalReceived;
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler writes signalReceived");

// Installs the handler (once per process; a second Ctrl-C then takes the
// default action).  Returns 0, or the errno of the failed eventfd().
int installSignalHandlers();

// Readable once a signal came; -1 before installSignalHandlers().
int signalWakeFd();

} // namespace hidcardcmd

#endif
