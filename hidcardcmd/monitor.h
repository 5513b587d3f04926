// The interactive mode: the status monitor thread beside the command loop,
// the signal watcher, and the one shutdown of the library.
#ifndef HIDCARDCMD_MONITOR_H
#define HIDCARDCMD_MONITOR_H

#include "common/wake_fd.h"

#include <cstdint>
#include <pthread.h>

namespace hidcardcmd {

class Input;
class Line;
class Output;
class Terminal;

// How the monitor shows what the card sends.
struct MonitorForm {
    bool hex = false;      // -x: every raw report as a HEX line
    bool labelled = false; // STAT lines for a person (the terminal mode)
};

// The monitor thread (ioThread), the signal watcher thread, and the state
// they share with the main thread under ioLock.  Four paths may end the
// run: the watcher after SIGINT or SIGTERM, the monitor after a failed
// receive, the main thread after its command loop, and the main thread's
// failed "hex" send.  The first to take the shutdown mark under ioLock
// prints its line (if any) and shuts the library down; the others print
// nothing and leave the library alone.
class Monitor {
  public:
    // terminal, when not null, prints the monitor's lines above the line
    // being typed.
    Monitor(std::int32_t boardId, MonitorForm form, Output &out, Input &input,
            Terminal *terminal = nullptr);
    ~Monitor();
    Monitor(const Monitor &) = delete;
    Monitor &operator=(const Monitor &) = delete;

    // Creates ioLock and starts both threads; 0, or the failing call's error
    // number with *what naming the call.
    int start(const char **what);

    // After the command loop: tells the threads to end, wakes the monitor's
    // receive (closing the card, unless another path shut the library down),
    // joins them and shuts the library down.
    void finish();

    // The failed "hex" send, on the main thread: prints "ERROR <text>"
    // unless a signal came or another path is shutting down already.
    void hexFailed(const char *error);

  private:
    enum class Owner { None, Main, Monitor, Signal };
    void run();
    void watchSignals();
    void receiveFailed();
    void emit(Line &line);

    const std::int32_t boardId_;
    const MonitorForm form_;
    Output &out_;
    Input &input_;
    Terminal *const terminal_;
    hidcard_common::WakeFd endWatch_; // finish() ends the watcher through it
    pthread_mutex_t ioLock_;
    bool lockMade_ = false;
    pthread_t ioThread_{}, watchThread_{};
    bool ioStarted_ = false, watchStarted_ = false;
    bool ioTerminate_ = false;     // under ioLock
    Owner shutdown_ = Owner::None; // under ioLock: who shuts the library down
};

// The failed "hex" send in either mode (monitor is null outside the
// interactive mode).
void hexSendFailed(Monitor *monitor, Output &out, const char *error);

// Runs the interactive mode on the open card; returns the exit status.
// rawStatus keeps the scripts' STAT form at a terminal too.
int interactiveMode(std::int32_t boardId, bool hex, bool rawStatus, Output &out);

} // namespace hidcardcmd

#endif
