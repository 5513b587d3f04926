// hidcardcmd's command line: option errors, the usage text, -b conversion
// and the list mode.  No card needs to answer here: a card that is not
// present makes the open fail with a message naming the selected card.
#include "child.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace cmdtest;

namespace {

const std::vector<std::string> kUsage = {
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

std::vector<std::string> withUsage(std::vector<std::string> lines) {
    lines.insert(lines.end(), kUsage.begin(), kUsage.end());
    return lines;
}

// A socket with a card's name, as the sim bus lists it (nobody need listen).
class FakeCard {
  public:
    FakeCard(const std::string &dir, const std::string &name) {
        fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string path = dir + "/" + name;
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << path;
    }
    ~FakeCard() { close(fd_); }

  private:
    int fd_;
};

struct OptionCase {
    std::vector<std::string> args;
    std::vector<std::string> lines;
    int status;
};

void PrintTo(const OptionCase &c, std::ostream *os) {
    for (const std::string &a : c.args)
        *os << "'" << a << "' ";
}

class OptionsTest : public ::testing::TestWithParam<OptionCase> {
  protected:
    TempDir dir; // an empty bus: no card present
};

TEST_P(OptionsTest, PrintsItsLinesAndEndsWithItsStatus) {
    const OptionCase &c = GetParam();
    Result r = runCmd(c.args, dir.path());
    EXPECT_EQ(r.lines(), c.lines);
    EXPECT_EQ(r.status, c.status);
}

const char kBoard[] = "ERROR board number must be 0..3";
const char kUnknown[] = "ERROR unknown option -?";

INSTANTIATE_TEST_SUITE_P(
    Errors, OptionsTest,
    ::testing::Values(
        OptionCase{{"-h"}, kUsage, 1}, OptionCase{{"-b", "4"}, withUsage({kBoard}), 1},
        OptionCase{{"-b", "-1"}, withUsage({kBoard}), 1},
        OptionCase{{"-b", "4294967299"}, withUsage({kBoard}), 1},
        OptionCase{{"-b", "99999999999999999999999"}, withUsage({kBoard}), 1},
        OptionCase{{"-q", "-z"}, withUsage({kUnknown, kUnknown}), 1},
        OptionCase{{"-c"}, withUsage({kUnknown}), 1}, OptionCase{{"-b"}, withUsage({kUnknown}), 1},
        // Messages come in command-line order, the exclusions after them.
        OptionCase{{"-b", "7", "-q", "-b", "2"}, withUsage({kBoard, kUnknown}), 1},
        OptionCase{{"-l", "-c", "quit", "-r"},
                   withUsage({"ERROR options -l and -c are mutually exclusive",
                              "ERROR options -l and -r are mutually exclusive"}),
                   1},
        OptionCase{
            {"-r", "-l", "-h"}, withUsage({"ERROR options -l and -r are mutually exclusive"}), 1}));

// --help prints the usage and the long options on standard output and ends
// with status 0 before anything is opened, --version the program's and the
// library's versions (the library's as loaded, the same in the tree).
std::vector<std::string> longHelp() {
    std::vector<std::string> lines = kUsage;
    lines.insert(
        lines.end(),
        {"INFO    --raw-status           Keep the plain STAT lines at a terminal",
         "INFO    --wait[=<seconds>]     Wait for the board to be plugged in before opening it",
         "INFO    --help                 Display this message on standard output and exit",
         "INFO    --version              Display the program's and the library's versions"});
    return lines;
}

const std::vector<std::string> kVersion = {"INFO hidcardcmd " HIDCARD_VERSION,
                                           "INFO hidcard library " HIDCARD_VERSION
                                           " (libhidcard.so.1)"};

INSTANTIATE_TEST_SUITE_P(LongOptions, OptionsTest,
                         ::testing::Values(OptionCase{{"--help"}, longHelp(), 0},
                                           OptionCase{{"--version"}, kVersion, 0},
                                           OptionCase{{"-b", "2", "--version"}, kVersion, 0},
                                           // an error still wins, with the usage of -h
                                           OptionCase{{"--help", "-q"}, withUsage({kUnknown}), 1},
                                           OptionCase{{"--nonsense"}, withUsage({kUnknown}), 1}));

// --wait takes 1..86400 seconds or none, and no -l; a board that does not
// come in time is reported by the open, as without it.
const char kWaitRange[] = "ERROR wait must be 1..86400 seconds";
INSTANTIATE_TEST_SUITE_P(
    Wait, OptionsTest,
    ::testing::Values(OptionCase{{"--wait=0"}, withUsage({kWaitRange}), 1},
                      OptionCase{{"--wait=2x"}, withUsage({kWaitRange}), 1},
                      OptionCase{{"--wait="}, withUsage({kWaitRange}), 1},
                      OptionCase{{"--wait=86401"}, withUsage({kWaitRange}), 1},
                      OptionCase{{"-l", "--wait"},
                                 withUsage({"ERROR options -l and --wait are mutually exclusive"}),
                                 1},
                      OptionCase{{"--wait=1", "-b", "2"},
                                 {"ERROR hidcard_open(): K8055 card number 2 not present"},
                                 2}));

// -b is converted as strtol() does in base 10; the open then names the card.
INSTANTIATE_TEST_SUITE_P(
    BoardNumber, OptionsTest,
    ::testing::Values(
        OptionCase{{}, {"ERROR hidcard_open(): K8055 card number 0 not present"}, 2},
        OptionCase{{"-b", "3"}, {"ERROR hidcard_open(): K8055 card number 3 not present"}, 2},
        OptionCase{{"-b", "x"}, {"ERROR hidcard_open(): K8055 card number 0 not present"}, 2},
        OptionCase{{"-b", "2junk"}, {"ERROR hidcard_open(): K8055 card number 2 not present"}, 2},
        OptionCase{{"-b", "0x2"}, {"ERROR hidcard_open(): K8055 card number 0 not present"}, 2},
        OptionCase{{"-b", " +1"}, {"ERROR hidcard_open(): K8055 card number 1 not present"}, 2},
        OptionCase{{"-b3", "-x", "-c", "quit", "-r"},
                   {"ERROR hidcard_open(): K8055 card number 3 not present"},
                   2},
        // -b has no effect in the list mode; words that are not options are ignored.
        OptionCase{{"-l", "-b", "3", "stray"}, {"BOARDS"}, 0}));

TEST(ListMode, NamesEveryPresentCardInOrder) {
    TempDir dir;
    // Card 2 listed before card 0 in the directory order must not matter;
    // a device of another vendor is not a card.
    FakeCard two(dir.path(), "0003:10CF:55F2.0002");
    FakeCard zero(dir.path(), "0003:10CF:55F0.0001");
    FakeCard other(dir.path(), "0003:10CE:55F1.0003");
    Result r = runCmd({"-l"}, dir.path());
    EXPECT_EQ(r.out, "BOARDS 0 2\n");
    EXPECT_EQ(r.status, 0);
}

TEST(ListMode, NoBusAtAllListsNoCard) {
    Result r = runCmd({"-l"}, "/nonexistent/hidcard-bus");
    EXPECT_EQ(r.out, "BOARDS\n");
    EXPECT_EQ(r.status, 0);
}

} // namespace
