/*
 * Runs an interactive session on three threads: the caller's executes command lines, one prints
 * incoming reports, and one waits for signals. Whichever ends the run first claims shutdown_ under
 * ioLock_, and a thread that finds it claimed by another leaves hidcard_exit() and the error line
 * to that owner. Stopping the input brings the command loop back to interactiveMode(), which calls
 * finish() to join both threads before the Monitor is destroyed. finish() is also needed after a
 * failed start().
 */
#include "monitor.h"

#include "commands.h"
#include "hidcard/hidcard.h"
#include "line_reader.h"
#include "mutex_guard.h"
#include "output.h"
#include "signals.h"
#include "status_line.h"
#include "terminal.h"
#include "thread_start.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <poll.h>

namespace hidcardcmd {

namespace {

void putError(Output &out, const char *text) {
    out.putFlush(Line().text("ERROR ").text(text));
}

} // namespace

Monitor::Monitor(std::int32_t boardId, MonitorForm form, Output &out, Input &input,
                 Terminal *terminal)
    : boardId_(boardId), form_(form), out_(out), input_(input), terminal_(terminal) {}

Monitor::~Monitor() {
    if (lockMade_)
        pthread_mutex_destroy(&ioLock_);
}

// Each flag is set right after its step succeeds, so finish() joins only threads that exist; on
// failure what names the step that failed.
int Monitor::start(const char **what) {
    if (int rc = endWatch_.Open(); rc != 0) {
        *what = "eventfd()";
        return rc;
    }
    if (int rc = pthread_mutex_init(&ioLock_, nullptr); rc != 0) {
        *what = "pthread_mutex_init()";
        return rc;
    }
    lockMade_ = true;
    *what = "pthread_create()";
    if (int rc = startThread<Monitor, &Monitor::watchSignals>(watchThread_, this); rc != 0)
        return rc;
    watchStarted_ = true;
    if (int rc = startThread<Monitor, &Monitor::run>(ioThread_, this); rc != 0)
        return rc;
    ioStarted_ = true;
    return 0;
}

void Monitor::emit(Line &line) {
    if (terminal_ != nullptr)
        terminal_->printAbove(line);
    else
        out_.putFlush(line);
}

void Monitor::run() {
    StatusBlock last{};
    bool firstPass = true;
    for (;;) {
        {
            MutexGuard g(ioLock_);
            if (ioTerminate_ || shutdown_ != Owner::None)
                return;
        }
        Line line;
        if (form_.hex) {
            std::uint8_t report[16];
            if (hidcard_recv_raw(boardId_, report) < 0)
                return receiveFailed();
            formatRaw(line, report);
        } else {
            StatusBlock status;
            if (hidcard_recv(boardId_, &status) < 0)
                return receiveFailed();
            // Repeated identical reports are dropped. firstPass lets the first one through even if
            // it is all zeros and so equals the initial last.
            if (!firstPass && memcmp(&status, &last, sizeof status) == 0)
                continue;
            if (form_.labelled)
                formatLabelledStatus(line, status);
            else
                formatStatus(line, status);
            last = status;
            firstPass = false;
        }
        if (signalReceived.load(std::memory_order_relaxed))
            return; // the watcher is ending the run
        emit(line);
    }
}

// SIGINT or SIGTERM, wherever it was delivered, wakes this thread at once:
// it shuts the library down (which wakes the monitor's receive and any call
// of the main thread) and ends the input, silently.
void Monitor::watchSignals() {
    pollfd fds[2] = {{signalWakeFd(), POLLIN, 0}, {endWatch_.Fd(), POLLIN, 0}};
    while (fds[0].revents == 0 && fds[1].revents == 0)
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
    // If both descriptors are ready the signal path is taken, and shutdown_ decides whether the
    // library still has to be shut down.
    if (fds[0].revents == 0)
        return; // finish() ended the run
    bool mine;
    {
        MutexGuard g(ioLock_);
        mine = shutdown_ == Owner::None;
        if (mine)
            shutdown_ = Owner::Signal;
    }
    // Called with ioLock_ released, because the receive that this wakes goes on to take the same
    // lock in receiveFailed().
    if (mine)
        hidcard_exit();
    input_.stop();
}

// A receive failed.  When the main thread ended the run (it closed the card
// to wake this receive) or another path is shutting down, that is the
// cause: nothing is printed.
void Monitor::receiveFailed() {
    {
        MutexGuard g(ioLock_);
        if (ioTerminate_ || shutdown_ != Owner::None)
            return;
        shutdown_ = Owner::Monitor;
        // Printed with the lock still held, so finish() cannot get past its own claim before the
        // line is out.
        if (!signalReceived.load(std::memory_order_relaxed)) {
            Line line;
            line.text("ERROR ").text(hidcard_last_error());
            emit(line);
        }
    }
    hidcard_exit();
    input_.stop();
}

void Monitor::hexFailed(const char *error) {
    MutexGuard g(ioLock_);
    if (shutdown_ != Owner::None)
        return;
    // Claiming for the main thread silences the receive error that follows, and finish(), which
    // runs later on this same thread, still finds itself the owner and closes the card.
    shutdown_ = Owner::Main;
    ioTerminate_ = true;
    if (!signalReceived.load(std::memory_order_relaxed))
        putError(out_, error);
}

void Monitor::finish() {
    // Without the mutex there are no threads either, and ioLock_ must not be locked.
    if (!lockMade_) { // nothing was started
        hidcard_close(boardId_);
        return;
    }
    bool mine;
    {
        MutexGuard g(ioLock_);
        ioTerminate_ = true;
        if (shutdown_ == Owner::None)
            shutdown_ = Owner::Main;
        // True as well when hexFailed() made the claim earlier, hence the comparison with Main
        // rather than a test for None.
        mine = shutdown_ == Owner::Main;
    }
    // A receive waiting on a closed card fails at once, so the monitor ends
    // now rather than at the card's next report.
    if (mine)
        hidcard_close(boardId_);
    // If another thread owns the shutdown, its hidcard_exit() wakes the receive, so this join does
    // not depend on a close made here.
    if (ioStarted_)
        pthread_join(ioThread_, nullptr);
    if (watchStarted_) {
        endWatch_.Signal();
        pthread_join(watchThread_, nullptr);
    }
    // Comes after both joins, when neither thread can still be inside a library call.
    if (mine)
        hidcard_exit();
}

void hexSendFailed(Monitor *monitor, Output &out, const char *error) {
    if (monitor != nullptr)
        monitor->hexFailed(error);
    else if (!signalReceived.load(std::memory_order_relaxed))
        putError(out, error);
}

int interactiveMode(std::int32_t boardId, bool hex, bool rawStatus, Output &out) {
    int rc = installSignalHandlers();
    const char *what = "eventfd()";
    const bool person = atTerminal();
    std::unique_ptr<Terminal> terminal;
    std::unique_ptr<LineReader> reader;
    Input *input;
    if (person) {
        terminal = std::make_unique<Terminal>(boardId, out);
        if (rc == 0 && !terminal->ok()) {
            what = "el_init()";
            rc = errno != 0 ? errno : ENOMEM;
        }
        input = terminal.get();
    } else {
        reader = std::make_unique<LineReader>(0);
        if (rc == 0 && !reader->ok())
            rc = errno;
        input = reader.get();
    }
    // Declared after terminal and reader, so it is destroyed before the objects it refers to.
    Monitor monitor(boardId, {hex, person && !rawStatus}, out, *input, terminal.get());
    if (rc == 0)
        rc = monitor.start(&what);
    if (rc != 0) {
        // Joins whatever did start before the error is written, so no report can follow that line.
        monitor.finish();
        out.put(Line().text("ERROR ").text(what).text(": ").text(strerror(rc)));
        return 3;
    }
    CmdContext ctx{boardId, out, &monitor};
    ctx.terminal = person;
    const int result = cmdLoop(ctx, *input);
    monitor.finish();
    switch (result) {
    case CmdEnd:
        return 0;
    case CmdHexFailed:
        return 6;
    // An input stopped by a signal or a failed receive reaches cmdLoop() as CmdFailed, so it gives
    // 4 like a failed library call.
    default:
        return 4;
    }
}

} // namespace hidcardcmd
