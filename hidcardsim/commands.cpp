/*
 * Runs text commands against the emulator and drives its demo. A line is split into words, the
 * first is looked up in a table that gives the permitted number of arguments, and the matching
 * handler converts the rest and calls the bus. Conversion helpers throw on a bad argument, and
 * RunCommand turns that into the returned message, so a refused line does not end the caller's
 * loop. The demo bypasses the text and passes whole input changes to the bus.
 */
#include "hidcardsim/commands.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace hidcardsim {

// The ranges given here are repeated as limits in the handlers of kCommands; change both together.
const char kCommandHelp[] =
    "  digital CARD PORT 0|1        set digital input PORT (0..4)\n"
    "  digital_all CARD BITS        set every digital input at once (input n in bit n;\n"
    "                               bits 5..7 go out as given)\n"
    "  analog CARD PORT VALUE       set analog input PORT (0..1) to VALUE (0..65535,\n"
    "                               sent as is; a real card has 10 bits)\n"
    "  pulse CARD COUNTER N         add N (0..65535) counts to COUNTER (0..4)\n"
    "  unplug CARD                  the card goes away: its socket is removed\n"
    "  plug CARD                    the card comes back, powered on afresh\n"
    "  fault CARD NAME on|off       NAME: no-answer, no-status, short, unknown-type,\n"
    "                               refuse-writes, stall, flood\n"
    "  disconnect_after CARD N      unplug after N more input reports (0: now)\n"
    "  send CARD HEXBYTES...        send 1..64 bytes (each a hex byte, e.g. 01 7f)\n"
    "                               as one input report to every connection\n"
    "  status_every CARD MICROSECS  a status report every MICROSECS regardless of\n"
    "                               the report intervals (0: back to the intervals)\n"
    "Numbers are decimal or 0x-prefixed hex.  Blank lines and lines starting\n"
    "with # are skipped; a bad command is reported on standard error and skipped.\n";

namespace {

using Args = std::vector<std::string_view>;

// Thrown for a refused argument; caught in RunCommand.
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Copies the view because strtol needs a terminated string. The end check refuses trailing text
// such as 12x, and errno, cleared first since strtol does not reset it, reveals overflow. The
// result lies within lo..hi, which is what makes the narrowing casts in the handlers lossless.
long Number(std::string_view arg, const char *what, long lo, long hi) {
    const std::string text(arg);
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || errno != 0 || v < lo || v > hi)
        throw Refused(std::string(what) + " must be " + std::to_string(lo) + ".." +
                      std::to_string(hi) + ", not \"" + text + "\"");
    return v;
}

int Card(std::string_view arg) {
    return static_cast<int>(Number(arg, "CARD", 0, 3));
}

bool OnOff(std::string_view arg) {
    if (arg == "on")
        return true;
    if (arg == "off")
        return false;
    throw Refused("expected on or off, not \"" + std::string(arg) + "\"");
}

Fault FaultNamed(std::string_view name) {
    // A fault missing from this table cannot be set by command, and the compiler does not notice
    // the gap.
    static constexpr std::pair<std::string_view, Fault> kFaults[] = {
        {"no-answer", Fault::NoAnswer},
        {"no-status", Fault::NoStatus},
        {"short", Fault::ShortReport},
        {"unknown-type", Fault::UnknownType},
        {"refuse-writes", Fault::RefuseWrites},
        {"stall", Fault::Stall},
        {"flood", Fault::Flood},
    };
    for (const auto &[n, f] : kFaults)
        if (n == name)
            return f;
    throw Refused("unknown fault \"" + std::string(name) + "\"");
}

// Both limits are inclusive and do not count the command's name. RunCommand checks them before
// calling run, so handlers index their arguments without checking; a handler that reads another
// argument needs its limits raised.
struct Command {
    std::string_view name;
    std::size_t minArgs, maxArgs;
    void (*run)(Emulator &bus, const Args &a);
};

const Command kCommands[] = {
    {"digital", 3, 3,
     [](Emulator &bus, const Args &a) {
         // As in the other handlers, all arguments are converted before the bus is called, so a
         // refused one leaves the card unchanged.
         bus.SetDigitalInput(Card(a[0]), static_cast<int>(Number(a[1], "PORT", 0, 4)),
                             Number(a[2], "level", 0, 1) != 0);
     }},
    {"digital_all", 2, 2,
     [](Emulator &bus, const Args &a) {
         bus.SetDigitalInputs(Card(a[0]), static_cast<std::uint8_t>(Number(a[1], "BITS", 0, 255)));
     }},
    {"analog", 3, 3,
     [](Emulator &bus, const Args &a) {
         bus.SetAnalog(Card(a[0]), static_cast<int>(Number(a[1], "PORT", 0, 1)),
                       static_cast<std::uint16_t>(Number(a[2], "VALUE", 0, 65535)));
     }},
    {"pulse", 3, 3,
     [](Emulator &bus, const Args &a) {
         bus.Pulse(Card(a[0]), static_cast<int>(Number(a[1], "COUNTER", 0, 4)),
                   static_cast<int>(Number(a[2], "N", 0, 65535)));
     }},
    {"unplug", 1, 1, [](Emulator &bus, const Args &a) { bus.Unplug(Card(a[0])); }},
    {"plug", 1, 1, [](Emulator &bus, const Args &a) { bus.Plug(Card(a[0])); }},
    {"fault", 3, 3,
     [](Emulator &bus, const Args &a) { bus.SetFault(Card(a[0]), FaultNamed(a[1]), OnOff(a[2])); }},
    {"disconnect_after", 2, 2,
     [](Emulator &bus, const Args &a) {
         // The upper limit keeps the value within a 32-bit int.
         bus.DisconnectAfter(Card(a[0]), static_cast<int>(Number(a[1], "N", 0, 1000000000)));
     }},
    {"send", 2, 65,
     [](Emulator &bus, const Args &a) {
         const int card = Card(a[0]);
         // The limit of 65 arguments is the card plus 64 bytes, so the loop cannot run past this
         // array. It is not initialised; only the first n bytes are filled and passed on.
         std::array<std::uint8_t, 64> bytes;
         std::size_t n = 0;
         for (std::size_t i = 1; i < a.size(); ++i) {
             const std::string text(a[i]);
             char *end = nullptr;
             const unsigned long v = std::strtoul(text.c_str(), &end, 16);
             // At most two characters keeps the value within 0xFF, so 7 and 7f pass while 0x7f and
             // 123 are refused. Signs are refused by hand because strtoul accepts them.
             if (text.size() > 2 || *end != '\0' || text[0] == '+' || text[0] == '-')
                 throw Refused("\"" + text + "\" is not a hex byte");
             bytes[n++] = static_cast<std::uint8_t>(v);
         }
         bus.InjectReport(card, bytes.data(), n);
     }},
    {"status_every", 2, 2,
     [](Emulator &bus, const Args &a) {
         bus.SetStatusEvery(Card(a[0]),
                            std::chrono::microseconds(Number(a[1], "MICROSECS", 0, 1000000000)));
     }},
};

// The words are views into line, so the text behind it must outlive them. A carriage return
// separates words too, so lines ending in CR LF work.
Args Split(std::string_view line) {
    Args words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
            ++i;
        // Skips the empty word that trailing blanks would produce; RunCommand reads the first
        // character of the first word and relies on this.
        if (i > start)
            words.push_back(line.substr(start, i - start));
    }
    return words;
}

} // namespace

// Every card gets the same step. At tick 33 the ramp is 1056 modulo 1024, or 32, so the analog
// inputs are 32 and 991 and the digital bits are 1. The inputs repeat every 32 ticks, while
// counter 0 gains one count each tick.
void DemoStep(Emulator &bus, const std::vector<int> &cards, unsigned tick) {
    const auto ramp = static_cast<std::uint16_t>((tick * 32) % 1024);
    InputChange step;
    step.digital = static_cast<std::uint8_t>(tick & 0x1F);
    step.analog = {ramp, static_cast<std::uint16_t>(1023 - ramp)};
    step.pulses[0] = 1;
    for (int card : cards)
        bus.ChangeInputs(card, step);
}

// Returns an empty string when the command ran or there was nothing to run, otherwise the message
// to report.
std::string RunCommand(Emulator &bus, std::string_view line) {
    Args words = Split(line);
    if (words.empty() || words[0][0] == '#')
        return {};
    const std::string_view name = words[0];
    // Moves the first argument to index 0, as the handlers expect. The name taken above stays
    // valid because it points into line, not into the vector.
    words.erase(words.begin());
    for (const Command &c : kCommands) {
        if (c.name != name)
            continue;
        if (words.size() < c.minArgs || words.size() > c.maxArgs)
            return std::string(name) + " takes " +
                   (c.minArgs == c.maxArgs
                        ? std::to_string(c.minArgs)
                        : std::to_string(c.minArgs) + ".." + std::to_string(c.maxArgs)) +
                   " arguments";
        try {
            // Exceptions from the bus that derive from std::exception are reported the same way as
            // refused arguments; in that case the command may already have taken partial effect.
            c.run(bus, words);
        } catch (const std::exception &e) {
            return e.what();
        }
        return {};
    }
    return "unknown command \"" + std::string(name) + "\"";
}

} // namespace hidcardsim
