#include "monitor.h"

#include "commands.h"
#include "hidcard/hidcard.h"
#include "line_reader.h"
#include "mutex_guard.h"
#include "output.h"
#include "status_line.h"

#include <csignal>
#include <cstring>

namespace hidcardcmd {

std::atomic<int> signalReceived{0};

namespace {

extern "C" void sigHandler(int) {
    signalReceived.store(1, std::memory_order_relaxed);
}

// SA_RESETHAND: a second Ctrl-C takes the default action, the user's way
// out.  Every wait of the program retries EINTR itself.
void installHandlers() {
    struct sigaction sa {};
    sa.sa_handler = sigHandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

void putError(Output &out, const char *text) {
    out.putFlush(Line().text("ERROR ").text(text));
}

} // namespace

Monitor::Monitor(std::int32_t boardId, bool hex, Output &out, LineReader &input)
    : boardId_(boardId), hex_(hex), out_(out), input_(input) {}

Monitor::~Monitor() {
    if (lockMade_)
        pthread_mutex_destroy(&ioLock_);
}

int Monitor::start(const char **what) {
    if (int rc = pthread_mutex_init(&ioLock_, nullptr); rc != 0) {
        *what = "pthread_mutex_init()";
        return rc;
    }
    lockMade_ = true;
    if (int rc = pthread_create(&ioThread_, nullptr, ioLoop, this); rc != 0) {
        *what = "pthread_create()";
        return rc;
    }
    started_ = true;
    return 0;
}

void *Monitor::ioLoop(void *self) {
    static_cast<Monitor *>(self)->run();
    return nullptr;
}

void Monitor::run() {
    StatusBlock last{};
    bool firstPass = true;
    for (;;) {
        {
            MutexGuard g(ioLock_);
            if (ioTerminate_)
                return;
            if (signalReceived.load(std::memory_order_relaxed)) {
                if (shutdown_ == Owner::None) {
                    shutdown_ = Owner::Monitor;
                    hidcard_exit();
                }
                break;
            }
        }
        Line line;
        if (hex_) {
            std::uint8_t report[16];
            if (hidcard_recv_raw(boardId_, report) < 0)
                return receiveFailed();
            formatRaw(line, report);
        } else {
            StatusBlock status;
            if (hidcard_recv(boardId_, &status) < 0)
                return receiveFailed();
            if (!firstPass && memcmp(&status, &last, sizeof status) == 0)
                continue;
            formatStatus(line, status);
            last = status;
            firstPass = false;
        }
        out_.putFlush(line);
    }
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
        if (!signalReceived.load(std::memory_order_relaxed))
            putError(out_, hidcard_last_error());
    }
    hidcard_exit();
    input_.stop();
}

void Monitor::hexFailed(const char *error) {
    MutexGuard g(ioLock_);
    if (shutdown_ != Owner::None)
        return;
    shutdown_ = Owner::Main;
    ioTerminate_ = true;
    if (!signalReceived.load(std::memory_order_relaxed))
        putError(out_, error);
}

void Monitor::finish() {
    bool mine;
    {
        MutexGuard g(ioLock_);
        ioTerminate_ = true;
        if (shutdown_ == Owner::None)
            shutdown_ = Owner::Main;
        mine = shutdown_ == Owner::Main;
    }
    // A receive waiting on a closed card fails at once, so the monitor ends
    // now rather than at the card's next report.
    if (mine)
        hidcard_close(boardId_);
    if (started_)
        pthread_join(ioThread_, nullptr);
    if (mine)
        hidcard_exit();
}

void hexSendFailed(Monitor *monitor, Output &out, const char *error) {
    if (monitor != nullptr)
        monitor->hexFailed(error);
    else if (!signalReceived.load(std::memory_order_relaxed))
        putError(out, error);
}

int interactiveMode(std::int32_t boardId, bool hex, Output &out) {
    installHandlers();
    LineReader input(0);
    Monitor monitor(boardId, hex, out, input);
    const char *what = "eventfd()";
    int rc = input.ok() ? monitor.start(&what) : errno;
    if (rc != 0) {
        hidcard_close(boardId);
        out.put(Line().text("ERROR ").text(what).text(": ").text(strerror(rc)));
        return 3;
    }
    CmdContext ctx{boardId, out, &monitor};
    const int result = cmdLoop(ctx, input);
    monitor.finish();
    switch (result) {
    case CmdEnd:
        return 0;
    case CmdHexFailed:
        return 6;
    default:
        return 4;
    }
}

} // namespace hidcardcmd
