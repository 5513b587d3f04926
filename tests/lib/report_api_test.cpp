// The report types, the read-back that does not wait and the decoder of
// input reports, in C and through hidcard.hpp, against the emulator.
#include "sim_fixture.h"

#include "hidcard/hidcard.hpp"
#include "hidcard/protocol.h"

#include <cstring>
#include <functional>
#include <variant>

namespace hidtest {
namespace {

// A record of garbage but its size, so a field left unwritten shows.
HidcardReport Garbage() {
    HidcardReport r;
    std::memset(&r, 0xA5, sizeof r);
    r.size = sizeof r;
    return r;
}

// The next event of a type within two seconds (others are skipped).
bool NextOfType(int card, std::uint8_t type, HidcardEvent &e) {
    // Each wait is cut to 100 ms, so skipped events and empty waits cannot push the search far
    // past its deadline.
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < until) {
        e.size = sizeof e;
        const int32_t rc = hidcard_recv_event(card, &e, 100);
        if (rc == 0 && e.type == type)
            return true;
        // A result other than 0 and -1 means that no report came in time, and the search goes on.
        // On -1 it stops at once, so that hidcard_last_error still holds the reason.
        if (rc == -1)
            return false;
    }
    return false;
}

std::string Bytes(const HidcardReport &r) {
    return Hex(reinterpret_cast<const std::uint8_t *>(&r), sizeof r);
}

// Settings the firmware holds that differ from the power-on ones and from
// each other field by field.
const hidcard::Config1 kConfig{/*pwmMode*/ 0b1101, /*digitalMode*/ 0b0001101100111001,
                               /*min*/ 25, /*max*/ 4000};
// 65535 is the top of 16 bits: a getter has to return it as such and not as -1, its failure value.
const hidcard::OutputLevels kOutputs{0xA5, {1234, 65535}};
const std::array<std::uint16_t, 5> kDebounce{0, 200, 3000, 40000, 65535};

class ReportApi : public SimFixture {
  protected:
    // Card 0 quiet (nothing queued, no status of its own), then the
    // firmware's settings changed behind the library's back.
    void QuietCardWithSettings() {
        // The open has to come first. It queries all three groups, so settings changed before it
        // would already be in the getters, and the test could not tell whether an answer updated
        // them.
        OpenQuietCard();
        sim().SetConfig(0, kConfig);
        sim().SetOutputs(0, kOutputs);
        sim().SetDebounce(0, kDebounce);
    }
};

// Each answer: its expected record, and the getters that show it.
struct AnswerCase {
    const char *name;
    // Used three ways: as the argument of hidcard_ask, as the type of the event that answers and
    // as the type in the decoded record.
    std::int32_t type;
    std::function<void(HidcardReport &)> expect;
    // Called before the ask and again after the answer, so the values are read at call time; it
    // works on card 0.
    std::function<std::vector<int>()> getters;
    std::vector<int> answered;
};

const AnswerCase kAnswers[] = {
    {"output",
     HIDCARD_REPORT_OUTPUT,
     [](HidcardReport &r) {
         r.output.digital = 0xA5;
         r.output.pwm[0] = 1234;
         r.output.pwm[1] = 65535;
     },
     [] {
         return std::vector<int>{hidcard_get_digital_out_all(0), hidcard_get_pwm_out(0, 0),
                                 hidcard_get_pwm_out(0, 1)};
     },
     {0xA5, 1234, 65535}},
    {"config1",
     HIDCARD_REPORT_CONFIG1,
     [](HidcardReport &r) {
         // Two bits per channel, lowest pair first: 0b0001101100111001 splits into 01, 10, 11, 00,
         // 11, 10, 01, 00, which gives 1, 2, 3, 0, 3, 2, 1, 0.
         const std::uint8_t digital[8] = {1, 2, 3, 0, 3, 2, 1, 0};
         std::memcpy(r.config.digitalMode, digital, sizeof digital);
         // The same split of 0b1101: the low pair 01 is 1, the high pair 11 is 3.
         r.config.pwmMode[0] = 1;
         r.config.pwmMode[1] = 3;
         r.config.minReportInterval = 25;
         r.config.maxReportInterval = 4000;
     },
     [] {
         std::vector<int> v;
         for (int i = 0; i < 8; ++i)
             v.push_back(hidcard_get_digital_mode(0, i));
         v.push_back(hidcard_get_pwm_mode(0, 0));
         v.push_back(hidcard_get_pwm_mode(0, 1));
         v.push_back(hidcard_get_min_report_interval(0));
         v.push_back(hidcard_get_max_report_interval(0));
         return v;
     },
     {1, 2, 3, 0, 3, 2, 1, 0, 1, 3, 25, 4000}},
    {"counter_debounce",
     HIDCARD_REPORT_COUNTER_DEBOUNCE,
     [](HidcardReport &r) {
         for (int i = 0; i < 5; ++i)
             r.debounce.time[i] = kDebounce[i];
     },
     [] {
         std::vector<int> v;
         for (int i = 0; i < 5; ++i)
             v.push_back(hidcard_get_debounce_time(0, i));
         return v;
     },
     {0, 200, 3000, 40000, 65535}},
};

TEST_F(ReportApi, EachAnswerComesAsAnEventDecodedAndInTheGetters) {
    QuietCardWithSettings();
    for (const AnswerCase &c : kAnswers) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(c.getters(), c.answered) << "the library does not know the settings yet";
        ASSERT_EQ(hidcard_ask(0, c.type), 0) << hidcard_last_error();
        HidcardEvent e{};
        ASSERT_TRUE(NextOfType(0, static_cast<std::uint8_t>(c.type), e)) << hidcard_last_error();
        EXPECT_EQ(c.getters(), c.answered);

        HidcardReport want{};
        want.size = sizeof want;
        want.type = static_cast<std::uint8_t>(c.type);
        c.expect(want);
        HidcardReport got = Garbage();
        ASSERT_EQ(hidcard_decode_report(e.report, &got), 0) << hidcard_last_error();
        EXPECT_EQ(Bytes(got), Bytes(want)) << "the other groups are 0";
    }
    // Three asks and nothing more: reading the getters sends no query. The second bytes follow the
    // order of kAnswers, with 04 for output, 02 for config1 and 06 for debounce.
    EXPECT_EQ(Sent(),
              (std::vector<std::string>{"00 04 00 00 00 00 00 00 00", "00 02 00 00 00 00 00 00 00",
                                        "00 06 00 00 00 00 00 00 00"}));
}

TEST_F(ReportApi, AnswersComeInTheOrderAskedAfterTheChangesBefore) {
    OpenQuietCard();
    // The result is the old setting, on. With it off, the new outputs are just staged, so the
    // first ask reaches the card before them.
    ASSERT_EQ(hidcard_set_auto_flush(0, 0), 1);
    ASSERT_EQ(hidcard_set_digital_out_all(0, 0xFF, 0x3C), 0);
    ASSERT_EQ(hidcard_ask(0, HIDCARD_REPORT_OUTPUT), 0) << "asked before the flush";
    ASSERT_EQ(hidcard_flush(0), 0) << hidcard_last_error();
    for (std::int32_t type :
         {HIDCARD_REPORT_COUNTER_DEBOUNCE, HIDCARD_REPORT_OUTPUT, HIDCARD_REPORT_CONFIG1})
        ASSERT_EQ(hidcard_ask(0, type), 0) << hidcard_last_error();
    std::vector<int> types, digital;
    HidcardEvent e{};
    e.size = sizeof e;
    while (types.size() < 4 && hidcard_recv_event(0, &e, 2000) == 0) {
        types.push_back(e.type);
        HidcardReport r = Garbage();
        ASSERT_EQ(hidcard_decode_report(e.report, &r), 0) << hidcard_last_error();
        if (r.type == HIDCARD_REPORT_OUTPUT)
            digital.push_back(r.output.digital);
    }
    // The numbers are output 3, debounce 4, output 3 and config1 2, in the order asked. The first
    // output answer still shows 0x00; the second, asked after the flush, shows 0x3C.
    EXPECT_EQ(types, (std::vector<int>{3, 4, 3, 2}));
    EXPECT_EQ(digital, (std::vector<int>{0x00, 0x3C}));
}

TEST_F(ReportApi, AskReturnsAtOnceWhenTheCardDoesNotAnswer) {
    OpenQuietCard();
    sim().SetFault(0, hidcardsim::Fault::NoAnswer, true);
    EXPECT_LT(MillisOf([] { EXPECT_EQ(hidcard_ask(0, HIDCARD_REPORT_CONFIG1), 0); }), 500)
        << "the blocking query waits a second here";
    HidcardEvent e{};
    e.size = sizeof e;
    // A wait that runs out is not a failure: it has its own result, apart from -1, and leaves the
    // card working.
    EXPECT_EQ(hidcard_recv_event(0, &e, 200), HIDCARD_NO_REPORT);
    sim().SetFault(0, hidcardsim::Fault::NoAnswer, false);
    EXPECT_EQ(hidcard_ask(0, HIDCARD_REPORT_CONFIG1), 0) << "the card stays usable";
    EXPECT_TRUE(NextOfType(0, HIDCARD_REPORT_CONFIG1, e));
}

TEST_F(ReportApi, TheStatusTheCardSendsDecodesAsTheGettersShowIt) {
    // Not the quiet card of the other tests: the status has to come from the emulator itself.
    OpenCard();
    hidcardsim::InputChange in;
    in.digital = 0b10110;
    in.analog = {513, 1023};
    // 300 does not fit in one byte, so the third counter shows whether both of its bytes are
    // decoded.
    in.pulses = {1, 2, 300, 0, 7};
    sim().ChangeInputs(0, in);
    HidcardEvent e{};
    HidcardReport r = Garbage();
    // Reports sent before the change may come first. They are skipped until the third counter
    // shows 300 or three seconds have passed.
    const auto until = std::chrono::steady_clock::now() + 3s;
    do {
        ASSERT_TRUE(NextOfType(0, HIDCARD_REPORT_STATUS, e)) << hidcard_last_error();
        ASSERT_EQ(hidcard_decode_report(e.report, &r), 0) << hidcard_last_error();
    } while (r.status.counter[2] != 300 && std::chrono::steady_clock::now() < until);

    HidcardReport want{};
    want.size = sizeof want;
    want.type = HIDCARD_REPORT_STATUS;
    want.status = StatusBlock{1, 0b10110, {513, 1023}, {1, 2, 300, 0, 7}};
    EXPECT_EQ(Bytes(r), Bytes(want));
    // What the getters show of the same report (no later one changes it).
    EXPECT_EQ(hidcard_get_digital_in_all(0), 0b10110);
    EXPECT_EQ(hidcard_get_analog_in(0, 1), 1023);
    EXPECT_EQ(hidcard_get_counter(0, 2), 300);
}

TEST_F(ReportApi, AskRefusesWithTheTextsOfTheCardCheckAndTheSend) {
    OpenQuietCard();
    // A status is refused because it cannot be asked for. 0x102 has 2, the number of config1, in
    // its low byte, so it would pass if the type were cut to 8 bits before the check.
    for (std::int32_t type : {0, HIDCARD_REPORT_STATUS, 5, -1, 0x102}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(hidcard_ask(0, type), -1);
        EXPECT_EQ(std::string(hidcard_last_error()),
                  "Invalid query type " + std::to_string(type) +
                      " (expected HIDCARD_REPORT_CONFIG1, HIDCARD_REPORT_OUTPUT or "
                      "HIDCARD_REPORT_COUNTER_DEBOUNCE)");
    }
    EXPECT_EQ(Sent(), std::vector<std::string>{}) << "nothing went to the card";

    EXPECT_EQ(hidcard_ask(4, HIDCARD_REPORT_OUTPUT), -1);
    EXPECT_STREQ(hidcard_last_error(), "Invalid K8055 card number 4");
    EXPECT_EQ(hidcard_ask(1, HIDCARD_REPORT_OUTPUT), -1);
    EXPECT_STREQ(hidcard_last_error(), "K8055 card number 1 not open");

    sim().SetFault(0, hidcardsim::Fault::RefuseWrites, true);
    EXPECT_EQ(hidcard_ask(0, HIDCARD_REPORT_OUTPUT), -1);
    const std::string failed = hidcard_last_error();
    EXPECT_EQ(failed.rfind("WriteFile() failed for card 0 - ", 0), 0u) << failed;
    // A failed write marks the card as failed: even a getter, which sends nothing, now returns -1
    // with the text of that first failure. Closing still works, and from then on the text is the
    // one for a card not open.
    EXPECT_EQ(hidcard_get_digital_out_all(0), -1) << "the card is failed";
    EXPECT_EQ(hidcard_last_error(), failed);

    ASSERT_EQ(hidcard_close(0), 0);
    EXPECT_EQ(hidcard_ask(0, HIDCARD_REPORT_OUTPUT), -1);
    EXPECT_STREQ(hidcard_last_error(), "K8055 card number 0 not open");
}

TEST_F(ReportApi, DecodeRefusesWithoutWriting) {
    hidcard_exit(); // a pure function: no library state needed
    std::uint8_t report[16] = {};
    for (std::uint8_t type : {0, 5, 0x7F, 0xFF}) {
        SCOPED_TRACE(type);
        report[0] = type;
        HidcardReport r = Garbage();
        const std::string before = Bytes(r);
        EXPECT_EQ(hidcard_decode_report(report, &r), -1);
        EXPECT_EQ(std::string(hidcard_last_error()), "Unknown report type " + std::to_string(type));
        EXPECT_EQ(Bytes(r), before);
    }
    // From here the type is valid, so a refusal comes from the pointer or the size alone.
    report[0] = HIDCARD_REPORT_OUTPUT;
    HidcardReport r = Garbage();
    EXPECT_EQ(hidcard_decode_report(nullptr, &r), -1);
    EXPECT_STREQ(hidcard_last_error(), "Invalid report pointer NULL");
    EXPECT_EQ(hidcard_decode_report(report, nullptr), -1);
    EXPECT_STREQ(hidcard_last_error(), "Invalid report record (NULL)");
    // 55 is one byte short of the smallest size accepted, 56.
    for (std::uint32_t size : {0u, 55u}) {
        r.size = size;
        EXPECT_EQ(hidcard_decode_report(report, &r), -1);
        EXPECT_EQ(std::string(hidcard_last_error()),
                  "Invalid report record size " + std::to_string(size) + " (at least 56)");
    }
    // A larger record of a later version: this version's fields are filled,
    // the size stays the caller's.
    struct Later {
        HidcardReport now;
        std::uint32_t added;
    } later;
    std::memset(&later, 0xA5, sizeof later);
    // The size names the larger record. The decoder accepts it but writes no further than the
    // fields it knows, so added keeps its fill.
    later.now.size = sizeof later;
    ASSERT_EQ(hidcard_decode_report(report, &later.now), 0) << hidcard_last_error();
    EXPECT_EQ(later.now.size, sizeof later);
    EXPECT_EQ(later.now.type, HIDCARD_REPORT_OUTPUT);
    EXPECT_EQ(later.added, 0xA5A5A5A5u);
}

TEST_F(ReportApi, CxxAskAndDecode) {
    AddCard(0);
    // Set before the card is opened, so the emulator sends no status from the start.
    sim().SetFault(0, hidcardsim::Fault::NoStatus, true);
    hidcard::Card card(0);
    // Empties the queue until a call without a timeout gives nothing; after that the first event
    // is the answer to the first ask.
    while (card.recv_event()) {
    }
    sim().SetOutputs(0, kOutputs);
    sim().SetConfig(0, kConfig);
    card.ask(hidcard::Answer::output);
    card.ask(hidcard::Answer::config1);
    auto e = card.recv_event(2s);
    ASSERT_TRUE(e);
    const hidcard::Decoded d = hidcard::decode(*e);
    ASSERT_TRUE(std::holds_alternative<hidcard::Output>(d));
    const auto &out = std::get<hidcard::Output>(d);
    EXPECT_EQ((std::vector<int>{out.digital, out.pwm0, out.pwm1}),
              (std::vector<int>{0xA5, 1234, 65535}));
    EXPECT_EQ(card.digital_out_all(), 0xA5);
    e = card.recv_event(2s);
    ASSERT_TRUE(e);
    const auto config = std::get<hidcard::Config>(hidcard::decode(e->report));
    EXPECT_EQ(config.digital_mode, (std::array<std::uint8_t, 8>{1, 2, 3, 0, 3, 2, 1, 0}));
    EXPECT_EQ(config.pwm_mode, (std::array<std::uint8_t, 2>{1, 3}));
    EXPECT_EQ(config.max_report_interval, 4000);

    hidcard::Report unknown{};
    unknown[0] = 9;
    try {
        hidcard::decode(unknown);
        ADD_FAILURE() << "no exception";
    } catch (const hidcard::Error &err) {
        EXPECT_STREQ(err.what(), "Unknown report type 9");
        // The exception carries the text of the C library and the name of the C function that
        // failed.
        EXPECT_EQ(err.function(), "hidcard_decode_report");
    }
    card.close();
    try {
        // After close the object still exists, and asking through it throws with the text for a
        // card not open.
        card.ask(hidcard::Answer::counter_debounce);
        ADD_FAILURE() << "no exception";
    } catch (const hidcard::Error &err) {
        EXPECT_STREQ(err.what(), "K8055 card number 0 not open");
    }
}

} // namespace
} // namespace hidtest
