// Byte vectors of the card's reports, both directions.
#include "hidcard/protocol.h"

#include <gtest/gtest.h>

#include <string>

using namespace hidcard;

namespace {

// Pins the layout of the reports by comparing encoded ones, printed as hex text, with written-out
// bytes and by decoding fixed arrays into structs. Further tests encode with one side and decode
// with the other. Such round trips alone would miss a mistake both sides share, such as swapped
// bytes, so the fixed vectors are what holds the format in place.
template <std::size_t N> std::string Hex(const std::array<std::uint8_t, N> &bytes) {
    std::string s;
    // Just large enough for a blank, two digits and the closing zero. A wider element type could
    // print more digits, and snprintf would cut them off.
    char b[4];
    for (auto v : bytes) {
        snprintf(b, sizeof b, "%s%02X", s.empty() ? "" : " ", v);
        s += b;
    }
    return s;
}

// The report is the encoder's result, and bytes is what Hex must print for it: upper case, with
// single blanks between.
struct EncodeCase {
    const char *what;
    OutputReport report;
    const char *bytes;
};

TEST(Protocol, OutputReportsEncodeToTheirBytes) {
    // PWM flag 2 is the bit of channel 1, so its 1023 goes out as 03 FF while the 77 of channel 0
    // is sent as zero. In a counter report the second byte joins the index with 0x10 for a value
    // to load and 0x20 for a debounce time: index 4 with both gives 34, with debounce alone 24.
    const EncodeCase cases[] = {
        {"outputs 0 and 5 on, PWM 1 = 1023",
         EncodeSetOutput(
             {.digitalMask = 0x21, .digitalValues = 0x21, .pwmFlags = 2, .pwm = {77, 1023}}),
         "03 21 21 02 00 00 03 FF"},
        {"values outside the mask are not sent",
         EncodeSetOutput(
             {.digitalMask = 0x0F, .digitalValues = 0xFF, .pwmFlags = 0, .pwm = {5, 6}}),
         "03 0F 0F 00 00 00 00 00"},
        {"counter 4 loaded with 100, debounce 7",
         EncodeSetCounter(
             {.index = 4, .loadValue = true, .value = 100, .setDebounce = true, .debounceTime = 7}),
         "05 34 00 64 00 07 00 00"},
        {"debounce alone", EncodeSetCounter({.index = 4, .setDebounce = true, .debounceTime = 7}),
         "05 24 00 00 00 07 00 00"},
        {"counter value alone", EncodeSetCounter({.index = 2, .loadValue = true, .value = 0x1234}),
         "05 12 12 34 00 00 00 00"},
        {"configuration", EncodeSetConfig1({0, 0, 10, 100}), "01 00 00 00 00 0A 00 64"},
        {"configuration, every field",
         EncodeSetConfig1({.pwmMode = 0xF6,
                           .digitalMode = 0xA55A,
                           .minReportInterval = 50000,
                           .maxReportInterval = 0x0102}),
         "01 F6 A5 5A C3 50 01 02"},
        {"query outputs", EncodeQuery(CMD_QUERY_OUTPUT), "04 00 00 00 00 00 00 00"},
        {"query configuration", EncodeQuery(CMD_QUERY_CONFIG1), "02 00 00 00 00 00 00 00"},
        {"query debounce", EncodeQuery(CMD_QUERY_COUNTER_DEBOUNCE), "06 00 00 00 00 00 00 00"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Hex(c.report), c.bytes) << c.what;
}

TEST(Protocol, StatusReportDecodesBigEndian) {
    // The values tell the byte order apart: 0x01 0x2C is 300, and counters 1 and 256 would trade
    // places if the bytes were swapped.
    const std::uint8_t r[16] = {0x01, 0x1F, 0x01, 0x2C, 0x03, 0xFF, 0x00, 0x00,
                                0x00, 0x01, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x02};
    StatusBlock s = DecodeStatus(r);
    EXPECT_EQ(s.type, 1);
    EXPECT_EQ(s.digitalIn, 0x1F);
    EXPECT_EQ(s.analogIn[0], 300);
    EXPECT_EQ(s.analogIn[1], 1023);
    const std::uint16_t counters[5] = {0, 1, 256, 65535, 2};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(s.counter[i], counters[i]) << i;
    // And the card side encodes it back to the same bytes.
    InputReport back = EncodeStatus(s);
    // All 16 bytes can be compared because each belongs to a decoded field: type, digital inputs,
    // two analog values and five counters.
    EXPECT_EQ(0, memcmp(back.data(), r, 16));
}

TEST(Protocol, AnswersDecodeOnlyTheirFields) {
    // The levels sit in byte 2 and bytes 4 to 7, where 0x02 0x00 is 512 and 0x00 0x10 is 16. 0xAA,
    // 0xBB and the last eight bytes are filler that must not show in the result.
    const std::uint8_t out[16] = {0x03, 0xAA, 0x0F, 0xBB, 0x02, 0x00, 0x00, 0x10,
                                  1,    2,    3,    4,    5,    6,    7,    8};
    OutputLevels l = DecodeOutputAnswer(out);
    EXPECT_EQ(l, (OutputLevels{0x0F, {512, 16}}));

    // The fields fill bytes 1 to 7, with 0xC3 0x50 giving 50000; the nines behind them must be
    // ignored.
    const std::uint8_t cfg[16] = {0x02, 0xF1, 0x12, 0x34, 0x00, 0x0A, 0xC3, 0x50,
                                  9,    9,    9,    9,    9,    9,    9,    9};
    EXPECT_EQ(DecodeConfig1Answer(cfg), (Config1{0xF1, 0x1234, 10, 50000}));

    // The five times start at byte 2, not at byte 1, and end at byte 11. The 0xEE before them and
    // the 0xDD after them would give wrong numbers if the decoder were off by one.
    const std::uint8_t deb[16] = {0x04, 0xEE, 0, 1, 0,    2,    1,    0,
                                  0xFF, 0xFF, 0, 7, 0xDD, 0xDD, 0xDD, 0xDD};
    std::uint16_t d[5];
    DecodeDebounceAnswer(deb, d);
    const std::uint16_t want[5] = {1, 2, 256, 65535, 7};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(d[i], want[i]) << i;
}

TEST(Protocol, CardSideDecodesWhatTheLibraryEncodes) {
    const CounterChange cc{.index = 3, .loadValue = true, .value = 999, .setDebounce = false};
    EXPECT_EQ(DecodeSetCounter(EncodeSetCounter(cc).data()), cc);
    const Config1 cfg{0x0F, 0xFFFF, 10, 50000};
    EXPECT_EQ(DecodeSetConfig1(EncodeSetConfig1(cfg).data()), cfg);
    // A change survives the trip whole only if nothing in it is left unsent. The values therefore
    // stay inside the mask, and both PWM flags are set; with values of 0xFF the encoder would drop
    // the bits outside 0x81 and the comparison would fail.
    const OutputChange oc{
        .digitalMask = 0x81, .digitalValues = 0x01, .pwmFlags = 3, .pwm = {1, 65535}};
    EXPECT_EQ(DecodeSetOutput(EncodeSetOutput(oc).data()), oc);
    std::uint16_t d[5] = {1, 2, 3, 4, 50000}, back[5];
    DecodeDebounceAnswer(EncodeDebounceAnswer(d).data(), back);
    // Compares all five times at once; back has no initial values, so the decoder must fill every
    // element.
    EXPECT_EQ(0, memcmp(d, back, sizeof d));
    OutputLevels lv{0xA5, {1023, 7}};
    EXPECT_EQ(DecodeOutputAnswer(EncodeOutputAnswer(lv).data()), lv);
}

// The sim bus finds a card by this name: upper-case hex throughout, the
// product counted from 0x55F0, four digits of instance.
TEST(Protocol, SimDeviceNamesAreUpperCaseHex) {
    // Card 10 shows that its number is added to the product and not appended as digits: 0x55F0 +
    // 10 is 55FA. Instance 1 shows the padding to 0001.
    const struct {
        std::uint32_t card;
        unsigned instance;
        const char *name;
    } cases[] = {
        {0, 1, "0003:10CF:55F0.0001"},
        {3, 0xA2, "0003:10CF:55F3.00A2"},
        {10, 0xBEEF, "0003:10CF:55FA.BEEF"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(hidcard::SimDeviceName(c.card, c.instance), c.name);
    EXPECT_EQ(hidcard::CardProduct(4), 0x55F4u);
}

} // namespace
