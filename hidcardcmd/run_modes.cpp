#include "run_modes.h"

#include "commands.h"
#include "hidcard/hidcard.h"
#include "monitor.h"
#include "options.h"
#include "output.h"
#include "status_line.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace hidcardcmd {

namespace {

void putError(Output &out, const char *prefix) {
    out.put(Line().text("ERROR ").text(prefix).text(hidcard_last_error()));
}

int listMode(Output &out) {
    Line line;
    line.text("BOARDS");
    for (int card = 0; card < 4; ++card)
        if (hidcard_card_present(card) != 0)
            line.text(" ").num(card);
    out.put(line);
    hidcard_exit();
    return 0;
}

int readOneStatus(std::int32_t boardId, Output &out) {
    StatusBlock status;
    int exitStatus = 0;
    if (hidcard_recv(boardId, &status) < 0) {
        putError(out, "");
        exitStatus = 3;
    } else {
        Line line;
        formatStatus(line, status);
        out.put(line);
    }
    hidcard_close(boardId);
    hidcard_exit();
    return exitStatus;
}

} // namespace

void openStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free number is fd itself, as the lower ones are open.
        int null = open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd)
            close(null);
    }
}

namespace {

// --wait: until the board is present and can be opened (the library
// watches the kernel's events, it does not poll), for ever with 0 seconds.
// When it does not come in time, the open that follows says so.  Signals
// keep their default actions meanwhile: a service being stopped ends.
void waitForBoard(std::int32_t board, long seconds) {
    constexpr std::int32_t kSliceMs = 60000;
    long long leftMs = seconds * 1000LL;
    while (seconds == 0 || leftMs > 0) {
        const std::int32_t slice =
            seconds == 0 ? kSliceMs
                         : static_cast<std::int32_t>(std::min<long long>(leftMs, kSliceMs));
        const std::int32_t present = hidcard_wait_present(board, slice);
        if (present != 0)
            return; // present, or the open that follows reports the failure
        leftMs -= slice;
    }
}

} // namespace

int runProgram(int argc, char **argv, Output &out) {
    const Options opt = parseOptions(argc, argv, out);
    if (!opt.ok)
        return 1;
    if (opt.help || opt.version) {
        if (opt.help)
            printHelp(out);
        if (opt.version)
            printVersion(out);
        return 0;
    }
    if (hidcard_init() < 0) {
        putError(out, "K8055Init(): ");
        return 2;
    }
    if (opt.list)
        return listMode(out);
    if (opt.waitSeconds >= 0)
        waitForBoard(opt.boardId, opt.waitSeconds);
    if (hidcard_open(opt.boardId) < 0) {
        putError(out, "hidcard_open(): ");
        hidcard_exit();
        return 2;
    }
    if (opt.command != nullptr) {
        CmdContext ctx{opt.boardId, out, nullptr};
        ctx.oneShot = true;
        const int result = cmdParse(ctx, opt.command);
        out.flush(); // the reply comes out now, not after a -r receive
        if (result == CmdHexFailed) {
            hidcard_exit();
            return 6;
        }
        if (!opt.read) {
            hidcard_close(opt.boardId);
            hidcard_exit();
            return 0;
        }
    }
    if (opt.read)
        return readOneStatus(opt.boardId, out);
    return interactiveMode(opt.boardId, opt.hex, opt.rawStatus, out);
}

} // namespace hidcardcmd
