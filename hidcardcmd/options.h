// The command line of hidcardcmd: "b:c:hlrx", and --help, --version,
// --raw-status and --wait.
#ifndef HIDCARDCMD_OPTIONS_H
#define HIDCARDCMD_OPTIONS_H

#include <cstdint>

namespace hidcardcmd {

class Output;

struct Options {
    bool ok = false; // false: the messages and the usage text are out, exit status 1
    std::int32_t boardId = 0;
    char *command = nullptr; // -c, the last one wins (cut in place when it runs)
    bool list = false;       // -l
    bool read = false;       // -r
    bool hex = false;        // -x
    bool rawStatus = false;  // --raw-status: plain STAT lines at a terminal too
    bool help = false;       // --help: the usage on standard output, status 0
    bool version = false;    // --version
    // --wait[=SECONDS]: wait for the board before opening it; 0 for as
    // long as it takes, -1 without the option.
    long waitSeconds = -1;
};

// Parses the options in the manner of getopt() (which it uses, so argv may
// be permuted), printing each error as its option is parsed and the usage
// text after them.  Never ends the process.
Options parseOptions(int argc, char **argv, Output &out);

void printUsage(Output &out);
// The usage and the long options, for --help.
void printHelp(Output &out);
// The program's and the library's versions, for --version.
void printVersion(Output &out);

} // namespace hidcardcmd

#endif
