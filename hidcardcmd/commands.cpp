#include "commands.h"

#include "hidcard/hidcard.h"
#include "line_reader.h"
#include "monitor.h"
#include "output.h"
#include "signals.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace hidcardcmd {

namespace {

// ---- the command table ----

// A library call: the card, the converted arguments in table order, and
// room for the values that get_output hands back.
using LibraryCall = std::int32_t (*)(std::int32_t card, const std::int32_t *arg, std::int32_t *out);

enum class Kind : std::uint8_t { Call, Hex, Quit, Help };

enum class ReplyForm : std::uint8_t {
    Ok,      // "OK"
    Indexed, // "OK <label><first argument>=<v>"
    Named,   // "OK <label>=<v>"
    Bits,    // "OK" and " <label><i>=<bit i of v>" for each bit
    Output,  // "OK", " O<i>=<bit i>" for 8 bits, " PWM0=<p0> PWM1=<p1>"
};

struct Reply {
    ReplyForm form;
    std::string_view label;
    int bits;
};

// Cached calls answer from the library's copy without waiting for the
// card, so replies before them need not be written out first.  Inputs are
// cached calls that answer from the card's latest status report.
enum class Wait : std::uint8_t { Cached, Inputs, TalksToCard };
using enum Wait;

using Arg = CmdArg;

struct Command {
    std::string_view name;
    Kind kind;
    LibraryCall call;
    Arg args[5];
    Reply reply;
    Wait wait;
    const char *help; // what "help" says after the arguments
};

#define CALL(expr)                                                                                 \
    [](std::int32_t c, [[maybe_unused]] const std::int32_t *a,                                     \
       [[maybe_unused]] std::int32_t *o) -> std::int32_t { return expr; }

constexpr Reply kOk{ReplyForm::Ok, {}, 0};
constexpr Reply indexed(std::string_view label) {
    return {ReplyForm::Indexed, label, 0};
}
constexpr Reply named(std::string_view label) {
    return {ReplyForm::Named, label, 0};
}
constexpr Reply bits(std::string_view label, int n) {
    return {ReplyForm::Bits, label, n};
}

constexpr Arg kDigitalIn{"port", 0, 4};
constexpr Arg kAnalogIn{"port", 0, 1};
constexpr Arg kDigitalOut{"port", 0, 7};
constexpr Arg kPwmOut{"port", 0, 1};
constexpr Arg kCounter{"counter", 0, 4};
constexpr Arg kMode{"mode", 0, 3};
constexpr Arg kInterval{"us100", 10, 50000};
constexpr Arg kPwmValue{"val", 0, 1023};

// One row per command: name, kind, library call, arguments (printed name
// and inclusive range, in order), reply, whether the call may wait for the
// card, and the help text.
// clang-format off
constexpr Command kCommands[] = {
    {"get_digital_in",          Kind::Call, CALL(hidcard_get_digital_in(c, a[0])),
     {kDigitalIn}, indexed("I"), Inputs, "one digital input"},
    {"get_digital_in_all",      Kind::Call, CALL(hidcard_get_digital_in_all(c)),
     {}, bits("I", 5), Inputs, "all five digital inputs"},
    {"get_analog_in",           Kind::Call, CALL(hidcard_get_analog_in(c, a[0])),
     {kAnalogIn}, indexed("A"), Inputs, "one analog input"},
    {"set_digital_out",         Kind::Call, CALL(hidcard_set_digital_out(c, a[0], a[1])),
     {kDigitalOut, {"val", 0, 1}}, kOk, TalksToCard, "set one digital output"},
    {"set_digital_out_all",     Kind::Call, CALL(hidcard_set_digital_out_all(c, a[0], a[1])),
     {{"mask", 0, 255}, {"val", 0, 255}}, kOk, TalksToCard,
     "set the digital outputs of mask to the bits of val"},
    {"get_digital_out",         Kind::Call, CALL(hidcard_get_digital_out(c, a[0])),
     {kDigitalOut}, indexed("O"), Cached, "one digital output"},
    {"get_digital_out_all",     Kind::Call, CALL(hidcard_get_digital_out_all(c)),
     {}, bits("O", 8), Cached, "all eight digital outputs"},
    {"set_pwm_out",             Kind::Call, CALL(hidcard_set_pwm_out(c, a[0], a[1])),
     {kPwmOut, kPwmValue}, kOk, TalksToCard, "set one PWM output"},
    {"get_pwm_out",             Kind::Call, CALL(hidcard_get_pwm_out(c, a[0])),
     {kPwmOut}, indexed("PWM"), Cached, "one PWM output"},
    // Both analog values carry the printed name "anlog1".
    {"set_output", Kind::Call, CALL(hidcard_set_output(c, a[0], a[1], a[2], a[3], a[4])),
     {{"digitalMask", 0, 255}, {"digital", 0, 255}, {"analogMask", 0, 3},
      {"anlog1", 0, 1023}, {"anlog1", 0, 1023}}, kOk, TalksToCard,
     "set the digital outputs of digitalMask and the PWM outputs of analogMask at once"},
    {"get_output",              Kind::Call, CALL(hidcard_get_output(c, &o[0], &o[1], &o[2])),
     {}, {ReplyForm::Output, "O", 8}, Cached, "all digital and PWM outputs"},
    {"set_counter",             Kind::Call, CALL(hidcard_set_counter(c, a[0], a[1])),
     {kCounter, {"val", 0, 65535}}, kOk, TalksToCard, "load a counter"},
    {"get_counter",             Kind::Call, CALL(hidcard_get_counter(c, a[0])),
     {kCounter}, indexed("C"), Inputs, "one counter"},
    {"set_debounce_time",       Kind::Call, CALL(hidcard_set_debounce_time(c, a[0], a[1])),
     {kCounter, {"val", 0, 50000}}, kOk, TalksToCard, "set a counter's debounce time"},
    {"get_debounce_time",       Kind::Call, CALL(hidcard_get_debounce_time(c, a[0])),
     {kCounter}, indexed("DEB"), Cached, "a counter's debounce time"},
    {"reset",                   Kind::Call, CALL(hidcard_reset(c)),
     {}, kOk, TalksToCard, "outputs, modes, intervals and counters to their power-on state"},
    {"set_digital_mode",        Kind::Call, CALL(hidcard_set_digital_mode(c, a[0], a[1])),
     {kDigitalOut, kMode}, kOk, TalksToCard, "set a digital output's mode"},
    {"get_digital_mode",        Kind::Call, CALL(hidcard_get_digital_mode(c, a[0])),
     {kDigitalOut}, indexed("M"), Cached, "a digital output's mode"},
    {"set_pwm_mode",            Kind::Call, CALL(hidcard_set_pwm_mode(c, a[0], a[1])),
     {kPwmOut, kMode}, kOk, TalksToCard, "set a PWM output's mode"},
    {"get_pwm_mode",            Kind::Call, CALL(hidcard_get_pwm_mode(c, a[0])),
     {kPwmOut}, indexed("M"), Cached, "a PWM output's mode"},
    {"set_min_report_interval", Kind::Call, CALL(hidcard_set_min_report_interval(c, a[0])),
     {kInterval}, kOk, TalksToCard, "shortest time between status reports, in 100 us"},
    {"get_min_report_interval", Kind::Call, CALL(hidcard_get_min_report_interval(c)),
     {}, named("MIN"), Cached, "shortest time between status reports"},
    {"set_max_report_interval", Kind::Call, CALL(hidcard_set_max_report_interval(c, a[0])),
     {kInterval}, kOk, TalksToCard, "longest time between status reports, in 100 us"},
    {"get_max_report_interval", Kind::Call, CALL(hidcard_get_max_report_interval(c)),
     {}, named("MAX"), Cached, "longest time between status reports"},
    {"query_config1",           Kind::Call, CALL(hidcard_query_config1(c)),
     {}, kOk, TalksToCard, "read modes and intervals back from the card"},
    {"query_output",            Kind::Call, CALL(hidcard_query_output(c)),
     {}, kOk, TalksToCard, "read the outputs back from the card"},
    {"query_counter_debounce",  Kind::Call, CALL(hidcard_query_counter_debounce(c)),
     {}, kOk, TalksToCard, "read the debounce times back from the card"},
    {"set_auto_flush",          Kind::Call, CALL(hidcard_set_auto_flush(c, a[0])),
     {{"flag", 0, 1}}, named("F"), TalksToCard,
     "1: every setter reaches the card at once, 0: only at flush (answers the old flag)"},
    {"flush",                   Kind::Call, CALL(hidcard_flush(c)),
     {}, kOk, TalksToCard, "send the staged changes"},
    {"poll",                    Kind::Call, CALL(hidcard_poll(c)),
     {}, kOk, Cached, "whether a status report is waiting"},
    {"hex",                     Kind::Hex,  nullptr,
     {}, kOk, TalksToCard, "<b0> .. <b7>: send eight hexadecimal bytes as one raw report"},
    {"help",                    Kind::Help, nullptr,
     {}, kOk, Cached, "[command]: the commands, or one of them"},
    {"quit",                    Kind::Quit, nullptr,
     {}, kOk, Cached, "end the session"},
};
// clang-format on

#undef CALL

// A plain scan of the table: a few dozen names, a few nanoseconds against
// the microseconds of a line.
const Command *findCommand(std::string_view name) {
    for (const Command &cmd : kCommands)
        if (cmd.name == name)
            return &cmd;
    return nullptr;
}

// ---- cutting a line ----

// The C locale's white-space class.
constexpr bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Words separated by runs of blanks and tabs, cut in place as strtok() does.
class Words {
  public:
    explicit Words(char *s) : p_(s) {}
    char *next() {
        while (*p_ == ' ' || *p_ == '\t')
            ++p_;
        if (*p_ == '\0')
            return nullptr;
        char *word = p_;
        while (*p_ != '\0' && *p_ != ' ' && *p_ != '\t')
            ++p_;
        length_ = static_cast<std::size_t>(p_ - word);
        if (*p_ != '\0')
            *p_++ = '\0';
        return word;
    }
    std::size_t length() const { return length_; } // of the last word

  private:
    char *p_;
    std::size_t length_ = 0;
};

// ---- running a command ----

// After SIGINT or SIGTERM the library is being shut down under the call:
// its failure is the signal's doing, and nothing is printed.
void putLibraryError(Output &out) {
    if (!signalReceived.load(std::memory_order_relaxed))
        out.put(Line().text("ERROR ").text(hidcard_last_error()));
}

// The one-command mode runs its command right after the open, when the
// card may not have sent a status yet: an input getter would answer the
// zeros of an empty status.  It waits for the first status report instead,
// as long as a receive waits (the card reports at least every maximum
// report interval, 5 s at most).
constexpr auto kFirstStatusBound = std::chrono::seconds(10);

bool awaitFirstStatus(CmdContext &ctx) {
    // One that arrived already stays pending, for a -r that follows.
    if (ctx.statusSeen || hidcard_poll(ctx.boardId) == 1) {
        ctx.statusSeen = true;
        return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + kFirstStatusBound;
    StatusBlock status{};
    // A report of unknown type ends a receive too, without a status.
    while (status.type == 0 && std::chrono::steady_clock::now() < deadline)
        if (hidcard_recv(ctx.boardId, &status) < 0) {
            ctx.out.put(Line().text("ERROR no status report yet: ").text(hidcard_last_error()));
            return false;
        }
    if (status.type == 0) {
        ctx.out.put(
            Line().text("ERROR no status report yet from K8055 card number ").num(ctx.boardId));
        return false;
    }
    ctx.statusSeen = true;
    return true;
}

void putReply(Output &out, const Reply &reply, std::int32_t firstArg, std::int32_t v,
              const std::int32_t *extra) {
    Line line;
    line.text("OK");
    switch (reply.form) {
    case ReplyForm::Ok:
        break;
    case ReplyForm::Indexed:
        line.text(" ").text(reply.label).num(firstArg).text("=").num(v);
        break;
    case ReplyForm::Named:
        line.text(" ").text(reply.label).text("=").num(v);
        break;
    case ReplyForm::Bits:
    case ReplyForm::Output: {
        const std::int32_t levels = reply.form == ReplyForm::Bits ? v : extra[0];
        for (int i = 0; i < reply.bits; ++i)
            line.text(" ").text(reply.label).num(i).text("=").num((levels >> i) & 1);
        if (reply.form == ReplyForm::Output)
            line.text(" PWM0=").num(extra[1]).text(" PWM1=").num(extra[2]);
        break;
    }
    }
    out.put(line);
}

int runCall(CmdContext &ctx, const Command &cmd, Words &words) {
    std::int32_t arg[5] = {};
    int argc = 0;
    for (const Arg &param : cmd.args) {
        if (param.name == nullptr)
            break;
        long value;
        if (cmdParseLong(ctx.out, words.next(), value, param.name, param.min, param.max) != 0)
            return ctx.terminal ? CmdGoOn : CmdEnd;
        arg[argc++] = static_cast<std::int32_t>(value); // in range, so it fits
    }
    if (cmd.wait == TalksToCard)
        ctx.out.flush();
    if (cmd.wait == Inputs && ctx.oneShot && !awaitFirstStatus(ctx))
        return CmdFailed;
    std::int32_t extra[3] = {};
    const std::int32_t v = cmd.call(ctx.boardId, arg, extra);
    if (v < 0) {
        putLibraryError(ctx.out);
        return CmdFailed;
    }
    putReply(ctx.out, cmd.reply, arg[0], v, extra);
    return CmdGoOn;
}

// "hex": eight words in base 16, each giving one byte of a raw output
// report.  Its byte errors leave the loop running.
int runHex(CmdContext &ctx, Words &words) {
    std::uint8_t report[8];
    for (int i = 0; i < 8; ++i) {
        char *word = words.next();
        if (word == nullptr) {
            ctx.out.put(Line().text("ERROR unexpected end of command - expected byte ").num(i));
            return CmdGoOn;
        }
        char *end;
        const long value = strtol(word, &end, 16);
        if (*end != '\0') {
            ctx.out.put(Line()
                            .text("ERROR parse error in byte ")
                            .num(i)
                            .text(" at or near '")
                            .escaped(end)
                            .text("'"));
            return CmdGoOn;
        }
        report[i] = static_cast<std::uint8_t>(value & 0xFF);
    }
    ctx.out.flush();
    if (hidcard_send_raw(ctx.boardId, report) < 0) {
        hexSendFailed(ctx.monitor, ctx.out, hidcard_last_error());
        return CmdHexFailed;
    }
    return CmdGoOn;
}

void putHelp(Output &out, const Command &cmd) {
    Line line;
    line.text("INFO ").text(cmd.name);
    for (const Arg &arg : cmd.args) {
        if (arg.name == nullptr)
            break;
        line.text(" <").text(arg.name).text(" ").num(arg.min).text("..").num(arg.max).text(">");
    }
    out.put(line.text(cmd.help[0] == '<' || cmd.help[0] == '[' ? " " : ": ").text(cmd.help));
}

// "help" and "help CMD", at a terminal only: elsewhere "help" stays an
// unknown command, as scripts have always seen it.
int runHelp(CmdContext &ctx, std::string_view name, Words &words) {
    if (!ctx.terminal) {
        ctx.out.put(Line().text("ERROR unknown command '").text(name).text("'"));
        return CmdGoOn;
    }
    if (const char *word = words.next()) {
        const std::string_view wanted(word, words.length());
        if (const Command *cmd = findCommand(wanted))
            putHelp(ctx.out, *cmd);
        else
            ctx.out.put(Line().text("ERROR unknown command '").escaped(wanted).text("'"));
        return CmdGoOn;
    }
    for (const Command &cmd : kCommands)
        putHelp(ctx.out, cmd);
    return CmdGoOn;
}

} // namespace

std::size_t cmdCount() {
    return std::size(kCommands);
}

std::string_view cmdName(std::size_t i) {
    return kCommands[i].name;
}

std::span<const CmdArg> cmdArgs(std::size_t i) {
    const Arg *args = kCommands[i].args;
    std::size_t n = 0;
    while (n < std::size(kCommands[i].args) && args[n].name != nullptr)
        ++n;
    return {args, n};
}

int cmdParseLong(Output &out, const char *word, long &value, const char *name, long min, long max) {
    if (word == nullptr) {
        out.put(Line().text("ERROR premature end of command - expected \"").text(name).text("\""));
        return -1;
    }
    char *end;
    value = strtol(word, &end, 10); // saturates, so a huge number fails the range test
    if (*end != '\0') {
        out.put(Line()
                    .text("ERROR parse error for \"")
                    .text(name)
                    .text("\" at '")
                    .escaped(end)
                    .text("'"));
        return -1;
    }
    if (value < min || value > max) {
        out.put(Line()
                    .text("ERROR illegal value for \"")
                    .text(name)
                    .text("\" - must be ")
                    .num(min)
                    .text("..")
                    .num(max));
        return -1;
    }
    return 0;
}

int cmdParse(CmdContext &ctx, char *line) {
    return cmdParse(ctx, line, strlen(line));
}

int cmdParse(CmdContext &ctx, char *line, std::size_t length) {
    char *end = static_cast<char *>(memchr(line, '\0', length));
    if (end == nullptr)
        end = line + length;
    while (isSpace(*line))
        ++line;
    if (*line == '\0')
        return CmdGoOn;
    while (isSpace(end[-1]))
        --end;
    *end = '\0';

    Words words(line);
    const char *first = words.next(); // the line starts with a word now
    const std::string_view name(first, words.length());
    const Command *cmd = findCommand(name);
    if (cmd == nullptr) {
        ctx.out.put(Line().text("ERROR unknown command '").escaped(name).text("'"));
        return CmdGoOn;
    }
    switch (cmd->kind) {
    case Kind::Quit:
        return CmdEnd;
    case Kind::Help:
        return runHelp(ctx, name, words);
    case Kind::Hex:
        return runHex(ctx, words);
    case Kind::Call:
        break;
    }
    return runCall(ctx, *cmd, words);
}

int cmdLoop(CmdContext &ctx, Input &input) {
    char line[kLineBufferSize];
    int result;
    do {
        // Every reply goes out as soon as it is complete.
        ctx.out.flush();
        const long length = input.next(line);
        result = length < 0 ? CmdFailed : cmdParse(ctx, line, static_cast<std::size_t>(length));
    } while (result == CmdGoOn);
    ctx.out.flush();
    return result;
}

} // namespace hidcardcmd
