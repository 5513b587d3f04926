#include "signals.h"

#include "common/wake_fd.h"

#include <cerrno>
#include <csignal>

namespace hidcardcmd {

std::atomic<int> signalReceived{0};

namespace {

hidcard_common::WakeFd signalWake; // opened before the handler is installed

extern "C" void sigHandler(int) {
    const int savedErrno = errno;
    signalReceived.store(1, std::memory_order_relaxed);
    signalWake.Signal(); // write(2): safe in a handler
    errno = savedErrno;
}

} // namespace

int installSignalHandlers() {
    if (!signalWake.IsOpen())
        if (int rc = signalWake.Open(); rc != 0)
            return rc;
    // SA_RESETHAND: a second Ctrl-C takes the default action, the user's
    // way out.  Every wait of the program retries EINTR itself.
    struct sigaction sa {};
    sa.sa_handler = sigHandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    return 0;
}

int signalWakeFd() {
    return signalWake.Fd();
}

} // namespace hidcardcmd
