// hidcardsim -v's words for each setting report.
#include "hidcardsim/output_text.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using hidcardsim::DescribeOutputReport;

TEST(SimOutputText, EachSettingReportInWords) {
    struct Case {
        std::vector<std::uint8_t> write; // report id first
        const char *text;
    };
    const Case cases[] = {
        {{0, 3, 0x21, 0x21, 2, 0, 0, 3, 0xFF}, "card 2: digital out 0 on, 5 on; PWM 1 = 1023"},
        {{0, 3, 0x81, 0x80, 0, 0, 0, 0, 0}, "card 2: digital out 0 off, 7 on"},
        {{0, 3, 0, 0xFF, 1, 2, 0, 9, 9}, "card 2: PWM 0 = 512"}, // levels outside the mask
        {{0, 1, 0x0E, 0xC0, 0x01, 0, 0x0A, 0, 0x64},
         "card 2: PWM modes 2 3; digital modes 1 0 0 0 0 0 0 3; report interval 10..100"},
        {{0, 5, 0x34, 0, 0x64, 0, 7, 0, 0}, "card 2: counter 4 = 100, debounce 7"},
        {{0, 5, 0x21, 0, 0, 0, 7, 0, 0}, "card 2: counter 1 debounce 7"},
        {{0, 5, 0x10, 0, 0, 0, 0, 0, 0}, "card 2: counter 0 = 0"},
        // Nothing to tell: a change of nothing, queries, other codes and lengths.
        {{0, 3, 0, 0, 0, 0, 0, 0, 0}, ""},
        {{0, 4, 0, 0, 0, 0, 0, 0, 0}, ""},
        {{0, 2, 0, 0, 0, 0, 0, 0, 0}, ""},
        {{0, 0x7F, 1, 1, 1, 1, 1, 1, 1}, ""},
        {{0, 3, 0xFF, 0xFF}, ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(DescribeOutputReport(2, c.write.data(), c.write.size()), c.text)
            << testing::PrintToString(c.write);
}

} // namespace
