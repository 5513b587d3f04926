// hidcardcmd fed hostile input on its standard input: NUL bytes, bytes that
// are not text, overlong words and numbers, and lines at and around the
// 1023 characters its line buffer holds.  Every line it prints begins with a
// keyword, and each input gets exactly the replies the command language
// gives for it.
#include "../cmd/child.h"
#include "rel_fixture.h"

#include <vector>

namespace reltest {
namespace {

// The line, padded with blanks to `length` characters.
std::string Padded(const std::string &line, std::size_t length) {
    return line + std::string(length - line.size(), ' ');
}

struct InputCase {
    const char *name;
    std::string input;
    std::vector<std::string> replies; // the lines that are not STAT lines
    int status;
};

std::vector<InputCase> Cases() {
    const std::string big(2000, 'x');
    return {
        {"NulInsideALineEndsIt", std::string("get_counter 1\0garbage\nquit\n", 27), {"OK C1=0"}, 0},
        {"NulFirstMakesAnEmptyLine", std::string("\0get_counter 1\n\0\0\nquit\n", 23), {}, 0},
        {"BytesAboveAscii", "\xff\xfe\x80 1\nquit\n", {"ERROR unknown command '\xff\xfe\x80'"}, 0},
        {"ControlBytesBelongToTheWord",
         "\x01\x02get_counter 1\nget_counter\v1\nquit\n",
         {"ERROR unknown command '\\x01\\x02get_counter'",
          "ERROR unknown command 'get_counter\\x0b1'"},
         0},
        {"CarriageReturnsAreWhiteSpace", "get_counter 1\r\n\r\nquit\r\n", {"OK C1=0"}, 0},
        {"OverlongWordIsCutAt1023",
         big + "\nquit\n",
         {"ERROR unknown command '" + big.substr(0, 1023) + "'",
          "ERROR unknown command '" + big.substr(1023) + "'"},
         0},
        {"OverlongNumberSaturatesAndIsRefused",
         "get_counter 99999999999999999999999999\n",
         {"ERROR illegal value for \"counter\" - must be 0..4"},
         0},
        {"OverlongNegativeNumberIsRefused",
         "set_counter 0 -99999999999999999999\n",
         {"ERROR illegal value for \"val\" - must be 0..65535"},
         0},
        {"ThousandLeadingZeros",
         "get_counter " + std::string(1000, '0') + "3\nquit\n",
         {"OK C3=0"},
         0},
        {"NumberWithJunkInTheMiddle",
         "get_counter 1\x01\nquit\n",
         {"ERROR parse error for \"counter\" at '\\x01'"},
         0},
        {"LineOf1022", Padded("get_counter 1", 1022) + "\nquit\n", {"OK C1=0"}, 0},
        {"LineOf1023", Padded("get_counter 1", 1023) + "\nquit\n", {"OK C1=0"}, 0},
        {"LineOf1024IsTwoLines",
         Padded("get_counter 1", 1023) + "x\nquit\n",
         {"OK C1=0", "ERROR unknown command 'x'"},
         0},
        {"CommandCutAt1023",
         std::string(1018, ' ') + "get_counter 2\nquit\n",
         {"ERROR unknown command 'get_c'", "ERROR unknown command 'ounter'"},
         0},
        {"NumberCutAt1023",
         "get_counter" + std::string(1023 - 12, ' ') + "12\nquit\n",
         {"OK C1=0", "ERROR unknown command '2'"},
         0},
        {"LastLineWithoutNewline", "get_counter 4", {"OK C4=0"}, 4},
        {"NothingAtAll", "", {}, 4},
    };
}

class CmdInput : public ::testing::TestWithParam<InputCase> {
  protected:
    CmdInput() : bus_(dir_.path()) { bus_.AddCard(0); }
    cmdtest::TempDir dir_;
    hidcardsim::SimBus bus_;
};

void PrintTo(const InputCase &c, std::ostream *os) {
    *os << c.name;
}

TEST_P(CmdInput, RepliesAsTheCommandLanguageSays) {
    const InputCase &c = GetParam();
    const cmdtest::Result r = cmdtest::runCmd({}, dir_.path(), c.input);
    std::vector<std::string> replies;
    for (const std::string &line : r.lines()) {
        EXPECT_TRUE(BeginsWithKeyword(line)) << line;
        if (!line.starts_with("STAT "))
            replies.push_back(line);
    }
    EXPECT_EQ(replies, c.replies);
    EXPECT_EQ(r.status, c.status) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Lines, CmdInput, ::testing::ValuesIn(Cases()),
                         [](const auto &p) { return std::string(p.param.name); });

// A "hex" byte far beyond 0..255 keeps its lowest 8 bits, as the conversion
// saturates: the card receives 0xFF for it.
TEST(CmdHexInput, OverlongByteSaturates) {
    cmdtest::TempDir dir;
    hidcardsim::SimBus bus(dir.path());
    bus.AddCard(0);
    const cmdtest::Result r = cmdtest::runCmd(
        {"-c", "hex " + std::string(40, 'f') + " -" + std::string(40, '7') + " 0 0 0 0 0 1"},
        dir.path());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    ASSERT_TRUE(bus.WaitReceived(0, 4, 5s)); // open's three queries, then the report
    EXPECT_EQ(Format("%02x %02x %02x", bus.Received(0)[3][0], bus.Received(0)[3][1],
                     bus.Received(0)[3][2]),
              "00 ff 00");
}

// The command of -c is not bounded by the line buffer: a word of any length
// is printed whole in its message, closing quote included.
TEST(CmdOneCommand, OverlongWordsArePrintedWhole) {
    cmdtest::TempDir dir;
    hidcardsim::SimBus bus(dir.path());
    bus.AddCard(0);
    const std::string word(3000, 'x');
    struct Case {
        std::string command, line;
    };
    for (const Case &c :
         {Case{word, "ERROR unknown command '" + word + "'"},
          Case{"get_counter 1" + word, "ERROR parse error for \"counter\" at '" + word + "'"},
          Case{"hex 1" + word, "ERROR parse error in byte 0 at or near '" + word + "'"}}) {
        const cmdtest::Result r = cmdtest::runCmd({"-c", c.command}, dir.path());
        EXPECT_EQ(r.out, c.line + "\n");
        EXPECT_EQ(r.status, 0);
    }
}

} // namespace
} // namespace reltest
