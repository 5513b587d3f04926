// The interactive mode: the status monitor thread beside the command loop,
// signal handling, and the one shutdown of the library.
#ifndef HIDCARDCMD_MONITOR_H
#define HIDCARDCMD_MONITOR_H

#include <atomic>
#include <cstdint>
#include <pthread.h>

namespace hidcardcmd {

class Output;
class LineReader;

// Set by the handler of SIGINT and SIGTERM, never cleared.
extern std::atomic<int> signalReceived;
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler writes signalReceived");

// The monitor thread (ioThread) and the state it shares with the main
// thread under ioLock.  Three paths may end the run: the monitor after a
// signal or a failed receive, the main thread after its command loop, and
// the main thread's failed "hex" send.  The first to take the shutdown mark
// under ioLock prints its line (if any) and shuts the library down; the
// others print nothing and leave the library alone.
class Monitor {
  public:
    Monitor(std::int32_t boardId, bool hex, Output &out, LineReader &input);
    ~Monitor();
    Monitor(const Monitor &) = delete;
    Monitor &operator=(const Monitor &) = delete;

    // Creates ioLock and starts ioThread; 0, or the failing call's error
    // number with *what naming the call.
    int start(const char **what);

    // After the command loop: tells the monitor to end, wakes its receive
    // (closing the card, unless another path shut the library down), joins
    // it and shuts the library down.
    void finish();

    // The failed "hex" send, on the main thread: prints "ERROR <text>"
    // unless a signal came or another path is shutting down already.
    void hexFailed(const char *error);

  private:
    enum class Owner { None, Main, Monitor };
    static void *ioLoop(void *self);
    void run();
    void receiveFailed();

    const std::int32_t boardId_;
    const bool hex_;
    Output &out_;
    LineReader &input_;
    pthread_mutex_t ioLock_;
    bool lockMade_ = false;
    pthread_t ioThread_{};
    bool started_ = false;
    bool ioTerminate_ = false;     // under ioLock
    Owner shutdown_ = Owner::None; // under ioLock: who shuts the library down
};

// The failed "hex" send in either mode (monitor is null outside the
// interactive mode).
void hexSendFailed(Monitor *monitor, Output &out, const char *error);

// Runs the interactive mode on the open card; returns the exit status.
int interactiveMode(std::int32_t boardId, bool hex, Output &out);

} // namespace hidcardcmd

#endif
