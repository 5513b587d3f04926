/*
 * Turns the command line into Options and decides whether the program goes on. ParseOptions
 * returns -1 to continue and otherwise the exit status, 0 after the help text and kUsageError
 * after a message on stderr. IsDefaultLoopback is used by the caller afterwards, to decide whether
 * an address can go without a token.
 */
#include "options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

namespace panel {

const char kUsage[] =
    "usage: hidcard-panel [-a ADDRESS] [-p PORT] [-t TOKEN_FILE] [-H NAME]...\n"
    "\n"
    "Serves a live test panel of every card present (0..3) to a browser and\n"
    "prints its URL.\n"
    "\n"
    "options:\n"
    "  -a, --address ADDRESS    listen on ADDRESS (default 127.0.0.1); any other\n"
    "                           address than 127.0.0.1 or ::1 needs a token\n"
    "  -p, --port PORT          listen on PORT (default: a free port)\n"
    "  -t, --token-file FILE    every request must carry the token in FILE (its\n"
    "                           first line, at least 16 characters); without it a\n"
    "                           token is made up at start and printed in the URL\n"
    "                           when one is needed\n"
    "  -H, --allow-host NAME    the page may also be reached as http://NAME:PORT/\n"
    "                           (may be repeated)\n"
    "  -h, --help               this text\n";

namespace {

constexpr int kUsageError = 2;

// The whole text must be a number: "80x" stops strtol early and is refused, as is an empty string.
// Zero passes and asks for a free port. On failure port is left as it was.
bool Port(const char *text, int &port) {
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || errno != 0 || v < 0 || v > 65535)
        return false;
    port = static_cast<int>(v);
    return true;
}

} // namespace

bool IsDefaultLoopback(const std::string &address) {
    return address == "127.0.0.1" || address == "::1" || address == "localhost";
}

int ParseOptions(int argc, char **argv, Options &o) {
    // The last field of each entry is the short option's letter, so both spellings reach the same
    // case below.
    static const option kLong[] = {{"address", required_argument, nullptr, 'a'},
                                   {"port", required_argument, nullptr, 'p'},
                                   {"token-file", required_argument, nullptr, 't'},
                                   {"allow-host", required_argument, nullptr, 'H'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};
    // getopt_long keeps its position in this global; scanning starts at the first argument after
    // the program name.
    optind = 1;
    int c;
    // A repeated -a, -p or -t replaces the earlier one, while each -H adds a name.
    while ((c = getopt_long(argc, argv, "a:p:t:H:h", kLong, nullptr)) != -1) {
        switch (c) {
        case 'a':
            o.address = optarg;
            break;
        case 'p':
            if (!Port(optarg, o.port)) {
                std::fprintf(stderr, "hidcard-panel: -p takes a port 0..65535, not \"%s\"\n",
                             optarg);
                return kUsageError;
            }
            break;
        case 't':
            o.tokenFile = optarg;
            break;
        case 'H':
            o.allowHosts.emplace_back(optarg);
            break;
        case 'h':
            std::fputs(kUsage, stdout);
            return 0;
        // getopt_long has already printed what was wrong, an unknown option or a missing argument,
        // so only the hint is added.
        default:
            std::fprintf(stderr, "hidcard-panel: -h tells the options\n");
            return kUsageError;
        }
    }
    // After the loop optind is the index of the first argument that is not an option; none is
    // accepted.
    if (optind < argc) {
        std::fprintf(stderr, "hidcard-panel: unexpected argument \"%s\"\n", argv[optind]);
        return kUsageError;
    }
    // Reached with -a "", which getopt_long accepts as an argument.
    if (o.address.empty()) {
        std::fprintf(stderr, "hidcard-panel: -a needs an address\n");
        return kUsageError;
    }
    return -1;
}

} // namespace panel
