// Every argument range of the command table at both of its bounds and just
// outside them, run in-process against an emulated card.  The ranges below
// are what the command language promises; the first test holds the
// program's table to them, the second runs each bound.
#include "commands.h"
#include "hidcard/hidcard.h"
#include "hidcardsim/sim_bus.h"
#include "output.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <string>
#include <sys/mman.h>
#include <tuple>
#include <unistd.h>

namespace {

// One argument of one command, with both bounds inclusive. The index is needed beside the name
// because set_output has two arguments called "anlog1".
struct Range {
    const char *command;
    std::size_t index; // of the argument
    const char *name;
    long min, max;
    // The names become std::string so that keys compare by their text; two const char pointers
    // would compare by address.
    auto key() const {
        return std::make_tuple(std::string(command), index, std::string(name), min, max);
    }
};

// clang-format off
const Range kRanges[] = {
    {"get_digital_in", 0, "port", 0, 4},
    {"get_analog_in", 0, "port", 0, 1},
    {"set_digital_out", 0, "port", 0, 7},          {"set_digital_out", 1, "val", 0, 1},
    {"set_digital_out_all", 0, "mask", 0, 255},    {"set_digital_out_all", 1, "val", 0, 255},
    {"get_digital_out", 0, "port", 0, 7},
    {"set_pwm_out", 0, "port", 0, 1},              {"set_pwm_out", 1, "val", 0, 1023},
    {"get_pwm_out", 0, "port", 0, 1},
    {"set_output", 0, "digitalMask", 0, 255},      {"set_output", 1, "digital", 0, 255},
    {"set_output", 2, "analogMask", 0, 3},         {"set_output", 3, "anlog1", 0, 1023},
    {"set_output", 4, "anlog1", 0, 1023},
    {"set_counter", 0, "counter", 0, 4},           {"set_counter", 1, "val", 0, 65535},
    {"get_counter", 0, "counter", 0, 4},
    {"set_debounce_time", 0, "counter", 0, 4},     {"set_debounce_time", 1, "val", 0, 50000},
    {"get_debounce_time", 0, "counter", 0, 4},
    {"set_digital_mode", 0, "port", 0, 7},         {"set_digital_mode", 1, "mode", 0, 3},
    {"get_digital_mode", 0, "port", 0, 7},
    {"set_pwm_mode", 0, "port", 0, 1},             {"set_pwm_mode", 1, "mode", 0, 3},
    {"get_pwm_mode", 0, "port", 0, 1},
    {"set_min_report_interval", 0, "us100", 10, 50000},
    {"set_max_report_interval", 0, "us100", 10, 50000},
    {"set_auto_flush", 0, "flag", 0, 1},
};
// clang-format on

TEST(Ranges, TheCommandTableHasExactlyTheseArguments) {
    // Sets make the comparison independent of the order of rows. An argument missing on either
    // side, a different position, name or bound each makes them unequal, while a command without
    // arguments adds nothing.
    std::set<decltype(kRanges[0].key())> table, expected;
    for (std::size_t i = 0; i < hidcardcmd::cmdCount(); ++i) {
        const auto args = hidcardcmd::cmdArgs(i);
        for (std::size_t a = 0; a < args.size(); ++a)
            table.insert(
                {std::string(hidcardcmd::cmdName(i)), a, args[a].name, args[a].min, args[a].max});
    }
    for (const Range &r : kRanges)
        expected.insert(r.key());
    EXPECT_EQ(table, expected);
}

// One emulated card, opened by the library in this process.
class Bounds : public ::testing::Test {
  protected:
    // The card is opened once for the whole suite. It exists on the bus, and HIDCARD_SIM_DIR names
    // its directory, before hidcard_init() and hidcard_open() look for it.
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/hidcardcmd-ranges-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        bus_ = std::make_unique<hidcardsim::SimBus>(dir_);
        bus_->AddCard(0);
        setenv("HIDCARD_SIM_DIR", dir_.c_str(), 1);
        ASSERT_EQ(hidcard_init(), 0) << hidcard_last_error();
        ASSERT_EQ(hidcard_open(0), 0) << hidcard_last_error();
    }
    // The reverse of the setup: the library lets go of the card before the bus serving it is
    // destroyed, and the directory goes last.
    static void TearDownTestSuite() {
        hidcard_exit();
        bus_.reset();
        std::filesystem::remove_all(dir_);
    }

    // Runs one line; its result and what it printed.
    static std::pair<int, std::string> run(std::string line) {
        // A file in memory takes the output without a reader, so a long reply cannot block this
        // single thread as a full pipe would.
        const int fd = memfd_create("hidcardcmd-output", MFD_CLOEXEC);
        int result;
        {
            // The inner scope destroys the Output before the file is read, so anything it writes
            // at its end is included. The line is passed by value because cmdParse() gets a
            // writable pointer to it.
            hidcardcmd::Output out(fd);
            hidcardcmd::CmdContext ctx{0, out, nullptr};
            result = hidcardcmd::cmdParse(ctx, line.data());
        }
        std::string text(4096, '\0');
        // Writing has moved the file's offset, so the read names offset 0 explicitly. At most 4096
        // bytes are returned; a failed read gives an empty text.
        const ssize_t n = pread(fd, text.data(), text.size(), 0);
        close(fd);
        text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return {result, text};
    }

    static inline std::string dir_;
    static inline std::unique_ptr<hidcardsim::SimBus> bus_;
};

// The line for command with argument index at value and every other
// argument at its lower bound.
std::string lineFor(const Range &r, long value) {
    std::string line = r.command;
    // Values are appended in table order, so a command's rows in kRanges must stand in argument
    // order. For "val" of set_pwm_out at 1024 the line is "set_pwm_out 0 1024".
    for (const Range &other : kRanges)
        if (std::string_view(other.command) == r.command)
            line += " " + std::to_string(other.index == r.index ? value : other.min);
    return line;
}

// With the other arguments at their lower bounds, the one under test is the sole reason for a
// refusal. For us100 (10..50000) the values 10 and 50000 must pass, 9 and 50001 must not.
TEST_F(Bounds, BothBoundsAreTakenAndJustOutsideRefused) {
    for (const Range &r : kRanges) {
        for (long inside : {r.min, r.max}) {
            const std::string line = lineFor(r, inside);
            auto [result, text] = run(line);
            EXPECT_EQ(result, hidcardcmd::CmdGoOn) << line << ": " << text;
            EXPECT_TRUE(text.starts_with("OK")) << line << ": " << text;
        }
        // The expected text ends in a newline and is compared whole, so a refused command must
        // print this one line and no "OK" besides.
        const std::string refused = "ERROR illegal value for \"" + std::string(r.name) +
                                    "\" - must be " + std::to_string(r.min) + ".." +
                                    std::to_string(r.max) + "\n";
        // Where the minimum is 0 the first value is -1, so negative numbers must get the range
        // message too. CmdEnd is just a return value here; the card stays open for the next line.
        for (long outside : {r.min - 1, r.max + 1}) {
            const std::string line = lineFor(r, outside);
            auto [result, text] = run(line);
            EXPECT_EQ(result, hidcardcmd::CmdEnd) << line;
            EXPECT_EQ(text, refused) << line;
        }
    }
}

} // namespace
