// Arbitrary input to hidcardcmd's command interpreter, run against an
// emulated card: the input is cut into lines by the program's own line
// reader (as fgets() with 1024 bytes: NUL bytes, any byte values, lines too
// long for the buffer), and every line goes to cmdParse, whatever the line
// before it returned.  Checked: each result is one of the interpreter's
// four, and every line printed is whole and begins with one of the
// program's keywords.  A crash or a hang is a finding of its own.
#include "commands.h"
#include "fuzz_card.h"
#include "line_reader.h"
#include "out_capture.h"
#include "output.h"

#include <fcntl.h>
#include <unistd.h>

using namespace hidcardcmd;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static hidfuzz::FuzzCard card(/*silent=*/false);
    static hidfuzz::Capture capture;
    if (size > 60000) // what a pipe holds without a reader
        return 0;
    card.EnsureUsable();
    card.sim().ClearReceived(hidfuzz::FuzzCard::kCard); // the card's log would only grow

    int pipeFds[2];
    FUZZ_CHECK(pipe2(pipeFds, O_CLOEXEC) == 0, "pipe");
    FUZZ_CHECK(write(pipeFds[1], data, size) == static_cast<ssize_t>(size), "short pipe write");
    close(pipeFds[1]);
    {
        Output out(capture.fd());
        CmdContext ctx{hidfuzz::FuzzCard::kCard, out, nullptr};
        LineReader input(pipeFds[0]);
        FUZZ_CHECK(input.ok(), "line reader");
        char line[kLineBufferSize];
        for (long n; (n = input.next(line)) >= 0;) {
            FUZZ_CHECK(static_cast<std::size_t>(n) < kLineBufferSize, "line of %ld bytes", n);
            const int r = cmdParse(ctx, line, static_cast<std::size_t>(n));
            FUZZ_CHECK(r == CmdGoOn || r == CmdEnd || r == CmdFailed || r == CmdHexFailed,
                       "cmdParse returned %d", r);
        }
        out.flush();
    }
    close(pipeFds[0]);
    hidfuzz::CheckLines(capture.Take(), {"OK", "ERROR", "STAT", "HEX", "BOARDS", "INFO"});
    return 0;
}
