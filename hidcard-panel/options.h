// The command line of hidcard-panel.
#pragma once

#include <string>
#include <vector>

namespace panel {

struct Options {
    std::string address = "127.0.0.1";   // where to listen
    int port = 0;                        // 0: a free one
    std::string tokenFile;               // the token's file; empty: none given
    std::vector<std::string> allowHosts; // more names the page may be reached by
};

// Parses argv into o.  Returns -1 to go on, else the exit status (0 after
// -h, 2 for a usage error, with the message on standard error).
int ParseOptions(int argc, char **argv, Options &o);

// True for the addresses that only this machine's own programs can reach,
// where the panel asks for no token by default: 127.0.0.1, ::1, localhost.
bool IsDefaultLoopback(const std::string &address);

extern const char kUsage[];

} // namespace panel
