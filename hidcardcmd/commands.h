// The command language of hidcardcmd: one line, at most one library call,
// one reply line.
#ifndef HIDCARDCMD_COMMANDS_H
#define HIDCARDCMD_COMMANDS_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace hidcardcmd {

class Output;
class Input;
class Monitor;

// Results of cmdParse and cmdLoop.
enum CmdResult : int {
    CmdGoOn = 1,       // go on with the next line
    CmdEnd = 0,        // "quit", or an argument missing, not a number or out of range
                       // (at a terminal such an argument error goes on)
    CmdFailed = -1,    // a library call failed (its "ERROR" line is out), or end of input
    CmdHexFailed = -2, // the "hex" send failed: the program ends with status 6
};

struct CmdContext {
    std::int32_t boardId;
    Output &out;
    Monitor *monitor;        // the interactive mode's monitor, or null
    bool oneShot = false;    // -c: input getters first wait for the card's first status
    bool terminal = false;   // a person at a terminal: argument errors go on, "help"
    bool statusSeen = false; // a status report has arrived (one-command mode)
};

// One argument of a command: its printed name and inclusive range.
struct CmdArg {
    const char *name; // null ends a command's list
    long min, max;
};

// The command table, for help, completion and the tests: its names in
// order and each command's arguments.
std::size_t cmdCount();
std::string_view cmdName(std::size_t i);
std::span<const CmdArg> cmdArgs(std::size_t i);

// Runs one command line against ctx.boardId; the line is cut in place.  A
// NUL byte ends it, as for any C string; the length only spares a strlen().
int cmdParse(CmdContext &ctx, char *line);
int cmdParse(CmdContext &ctx, char *line, std::size_t length);

// Converts one argument word (null when the line has no further word) as a
// base-10 number in min..max; prints the reason and returns -1 otherwise.
int cmdParseLong(Output &out, const char *word, long &value, const char *name, long min, long max);

// Feeds the lines of input to cmdParse while it returns CmdGoOn; returns the
// first other result, or CmdFailed at end of input or on a read error.
int cmdLoop(CmdContext &ctx, Input &input);

} // namespace hidcardcmd

#endif
