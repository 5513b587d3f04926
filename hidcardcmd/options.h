// The command line of hidcardcmd: "b:c:hlrx".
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
};

// Parses the options in the manner of getopt() (which it uses, so argv may
// be permuted), printing each error as its option is parsed and the usage
// text after them.  Never ends the process.
Options parseOptions(int argc, char **argv, Output &out);

void printUsage(Output &out);

} // namespace hidcardcmd

#endif
