/*
 * Turns the argument vector into an Options value and prints the usage, help and version texts.
 * parseOptions() walks the arguments once, printing a message and counting an error for each bad
 * one, and checks combinations only afterwards, because the options may come in either order. Only
 * a parse without errors sets ok. runProgram() tests ok before help and version, so "--help -b 9"
 * prints the error and the usage and ends with status 1.
 */
#include "options.h"

#include "output.h"

#include "hidcard/hidcard.h"

#include <cstdlib>
#include <getopt.h>
#include <unistd.h>

namespace hidcardcmd {

namespace {

constexpr long kMaxWaitSeconds = 86400;

// The temporary Line lives until the end of the full expression, so put() has copied its bytes
// into the output buffer before it is destroyed.
void putLine(Output &out, const char *text) {
    out.put(Line().text(text));
}

// N is deduced from the array, so a line added to a text needs no count changed.
template <std::size_t N> void putLines(Output &out, const char *const (&lines)[N]) {
    for (const char *line : lines)
        putLine(out, line);
}

} // namespace

void printUsage(Output &out) {
    static const char *const kUsage[] = {
        "INFO usage: hidcardcmd [options]",
        "INFO",
        "INFO opitons:",
        "INFO    -b <boardId>",
        "INFO    -l                     List available boards",
        "INFO    -r                     Read one status then exit",
        "INFO    -x                     Use a raw hex dump to display input",
        "INFO    -c <command>           Execute command then exit",
        "INFO    -h                     Display this message",
    };
    putLines(out, kUsage);
}

void printHelp(Output &out) {
    printUsage(out);
    static const char *const kLong[] = {
        "INFO    --raw-status           Keep the plain STAT lines at a terminal",
        "INFO    --wait[=<seconds>]     Wait for the board to be plugged in before opening it",
        "INFO    --help                 Display this message on standard output and exit",
        "INFO    --version              Display the program's and the library's versions",
    };
    putLines(out, kLong);
}

// The program's version is the tree's; the library's is the one loaded at
// run time, which a newer package of the library may have replaced.
void printVersion(Output &out) {
    putLine(out, "INFO hidcardcmd " HIDCARD_VERSION);
    out.put(Line()
                .text("INFO hidcard library ")
                .text(hidcard_version())
                .text(" (libhidcard.so." HIDCARD_SOVERSION ")"));
}

Options parseOptions(int argc, char **argv, Output &out) {
    Options opt;
    int errors = 0;
    optind = 0; // full re-initialisation of glibc's getopt, so it can run again
    // The values start at 256, above every character code, so a long option can't be mistaken for
    // a short one in the switch.
    enum : int { kHelp = 256, kVersion, kRawStatus, kWait };
    static const option kLongOptions[] = {{"help", no_argument, nullptr, kHelp},
                                          {"version", no_argument, nullptr, kVersion},
                                          {"raw-status", no_argument, nullptr, kRawStatus},
                                          {"wait", optional_argument, nullptr, kWait},
                                          {nullptr, 0, nullptr, 0}};
    for (int c; (c = getopt_long(argc, argv, "b:c:hlrx", kLongOptions, nullptr)) != -1;) {
        switch (c) {
        case 'b': {
            // The whole converted value is tested before it is narrowed, so
            // 4294967299 is refused like 4, and a saturated value too.
            const long value = strtol(optarg, nullptr, 10);
            // The cast turns a negative value into a huge one, so this single comparison refuses
            // -1 as well as 4.
            if (static_cast<unsigned long>(value) > 3) {
                putLine(out, "ERROR board number must be 0..3");
                ++errors;
            } else {
                opt.boardId = static_cast<std::int32_t>(value);
            }
            break;
        }
        case 'c':
            // Only the pointer into argv is kept, so argv must outlive the returned Options.
            opt.command = optarg;
            break;
        case 'h':
            // Counting -h as an error brings out the usage text and leaves ok false, so it ends
            // with status 1 where --help ends with 0.
            ++errors;
            break;
        case 'l':
            opt.list = true;
            break;
        case 'r':
            opt.read = true;
            break;
        case 'x':
            opt.hex = true;
            break;
        case kHelp:
            opt.help = true;
            break;
        case kVersion:
            opt.version = true;
            break;
        case kRawStatus:
            opt.rawStatus = true;
            break;
        case kWait: {
            char *end = nullptr;
            const long seconds = optarg != nullptr ? strtol(optarg, &end, 10) : 0;
            // A plain --wait has no optarg and stores 0, which waits without limit. A given value
            // must be a whole number in range: "5x" leaves end on the x and is refused, and so is
            // "0". The null test comes first because end is set only when there is a value.
            if (optarg != nullptr &&
                (*optarg == '\0' || *end != '\0' || seconds < 1 || seconds > kMaxWaitSeconds)) {
                putLine(out, "ERROR wait must be 1..86400 seconds");
                ++errors;
            } else {
                opt.waitSeconds = seconds;
            }
            break;
        }
        default: {
            const char letter = static_cast<char>(c); // getopt's '?'
            out.put(Line().text("ERROR unknown option -").text({&letter, 1}));
            ++errors;
            break;
        }
        }
    }
    if (opt.list && opt.command != nullptr) {
        putLine(out, "ERROR options -l and -c are mutually exclusive");
        ++errors;
    }
    // The field starts at -1, so 0 or more means that --wait was given, with or without a value.
    if (opt.list && opt.waitSeconds >= 0) {
        putLine(out, "ERROR options -l and --wait are mutually exclusive");
        ++errors;
    }
    if (opt.list && opt.read) {
        putLine(out, "ERROR options -l and -r are mutually exclusive");
        ++errors;
    }
    // The usage comes once, after all the messages, however many errors were counted.
    if (errors != 0) {
        printUsage(out);
        return opt;
    }
    opt.ok = true;
    return opt;
}

} // namespace hidcardcmd
