// Staging, flush and reset: the exact reports that reach the card, and the
// cached getters.  The emulated card starts with modes 0, intervals 10 and
// 100, outputs 0 and debounce time 1 on every counter.
#include "sim_fixture.h"

#include "hidcard/protocol.h"

#include <functional>

namespace hidtest {
namespace {

using Fault = hidcardsim::Fault;
using Reports = std::vector<std::string>;

// An output report that changes nothing: type 03 with a zero bit mask, zero levels and zero PWM
// flags. Once an output has been staged, a flush ends with an output report even when no output is
// left to change, so this one turns up throughout the expected lists.
const char kEmptyOutput[] = "00 03 00 00 00 00 00 00 00";

using Staging = SimFixture;

// One refused call and the error text it must leave behind; the label names the row when a check
// fails.
struct RangeCase {
    const char *what;
    std::function<int32_t()> call;
    const char *message; // nullptr: accepted
};

// Walks a table of out-of-range arguments, then tries the interval limits themselves. Accepted are
// digital outputs 0 to 7, PWM outputs 0 and 1, digital inputs and counters 0 to 4, analog inputs 0
// and 1, and intervals from 10 to 50000. The mode calls share the error texts of the output ports
// they configure.
TEST_F(Staging, RangeTestsRefuseWithTheValueAndSendNothing) {
    OpenCard(0);
    const RangeCase cases[] = {
        {"digital out 8", [] { return hidcard_set_digital_out(0, 8, 1); },
         "Invalid digital output port number 8"},
        {"digital out -1", [] { return hidcard_set_digital_out(0, -1, 1); },
         "Invalid digital output port number -1"},
        {"pwm out 2", [] { return hidcard_set_pwm_out(0, 2, 1); },
         "Invalid pwm output port number 2"},
        {"pwm out -1", [] { return hidcard_set_pwm_out(0, -1, 1); },
         "Invalid pwm output port number -1"},
        {"digital mode 8", [] { return hidcard_set_digital_mode(0, 8, 1); },
         "Invalid digital output port number 8"},
        {"pwm mode 2", [] { return hidcard_set_pwm_mode(0, 2, 1); },
         "Invalid pwm output port number 2"},
        {"pwm mode -7", [] { return hidcard_set_pwm_mode(0, -7, 1); },
         "Invalid pwm output port number -7"},
        {"min interval 9", [] { return hidcard_set_min_report_interval(0, 9); },
         "Invalid minimum report interval 9"},
        {"min interval 50001", [] { return hidcard_set_min_report_interval(0, 50001); },
         "Invalid minimum report interval 50001"},
        {"min interval -20", [] { return hidcard_set_min_report_interval(0, -20); },
         "Invalid minimum report interval -20"},
        {"max interval 9", [] { return hidcard_set_max_report_interval(0, 9); },
         "Invalid maximum report interval 9"},
        {"max interval 50001", [] { return hidcard_set_max_report_interval(0, 50001); },
         "Invalid maximum report interval 50001"},
        {"counter 5", [] { return hidcard_set_counter(0, 5, 1); }, "Invalid counter number 5"},
        {"debounce -1", [] { return hidcard_set_debounce_time(0, -1, 1); },
         "Invalid counter number -1"},
        {"get digital in 5", [] { return hidcard_get_digital_in(0, 5); },
         "Invalid digital input port number 5"},
        {"get analog in 2", [] { return hidcard_get_analog_in(0, 2); },
         "Invalid analog input port number 2"},
        {"get counter -1", [] { return hidcard_get_counter(0, -1); }, "Invalid counter number -1"},
        {"get digital out 8", [] { return hidcard_get_digital_out(0, 8); },
         "Invalid digital output port number 8"},
        {"get pwm out 2", [] { return hidcard_get_pwm_out(0, 2); },
         "Invalid pwm output port number 2"},
        {"get debounce 5", [] { return hidcard_get_debounce_time(0, 5); },
         "Invalid counter number 5"},
        {"get digital mode 8", [] { return hidcard_get_digital_mode(0, 8); },
         "Invalid digital output port number 8"},
        {"get pwm mode 2", [] { return hidcard_get_pwm_mode(0, 2); },
         "Invalid pwm output port number 2"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.call(), -1) << c.what;
        // The text is read straight after its call, because the next failing call replaces it.
        EXPECT_STREQ(hidcard_last_error(), c.message) << c.what;
    }
    EXPECT_EQ(Sent(), Reports{}) << "refused calls stage and send nothing";
    // With an explicit flush, a value that had been staged by mistake and held back would come out
    // here.
    EXPECT_EQ(hidcard_flush(0), 0);
    EXPECT_EQ(Sent(), Reports{}) << "nothing was staged";

    // The bounds themselves are accepted.
    EXPECT_EQ(hidcard_set_min_report_interval(0, 10), 0);
    EXPECT_EQ(hidcard_set_max_report_interval(0, 50000), 0);
    EXPECT_EQ(hidcard_set_min_report_interval(0, 50000), 0); // above the maximum: sent all the same
    // A configuration report carries both intervals as big-endian 16-bit numbers behind the mode
    // bytes, so changing one resends the other: 10 is 00 0a, 100 is 00 64 and 50000 is c3 50. The
    // first call sets the value the card already has and still sends, unlike a debounce time. No
    // output has been staged yet, so no empty output report follows.
    EXPECT_EQ(Sent(), (Reports{"00 01 00 00 00 00 0a 00 64", "00 01 00 00 00 00 0a c3 50",
                               "00 01 00 00 00 c3 50 c3 50"}));
    EXPECT_EQ(hidcard_get_min_report_interval(0), 50000);
}

// Follows the flush that a setter makes while auto-flush is on. Sent() hands out the reports since
// its previous call, so each list covers just the setters above it; removing one check would move
// its reports into the next list.
TEST_F(Staging, AutoFlushSendsEachChangeAndThenEmptyOutputReports) {
    OpenCard(0);
    EXPECT_EQ(hidcard_set_debounce_time(0, 2, 1), 0); // the current value: nothing at all
    EXPECT_EQ(Sent(), Reports{});
    EXPECT_EQ(hidcard_set_digital_out(0, 3, 1), 0);
    // Counting bytes from 0, byte 2 is the mask of outputs to change and byte 3 holds their new
    // levels: output 3 is bit 08 in both.
    EXPECT_EQ(Sent(), Reports{"00 03 08 08 00 00 00 00 00"});
    EXPECT_EQ(hidcard_get_digital_out_all(0), 8);
    EXPECT_EQ(hidcard_set_counter(0, 2, 0), 0);
    // Byte 2 of a type 05 report has flags in its high half and the counter number in its low
    // half, so 12 sets the value of counter 2. The empty output report follows because output 3
    // was staged earlier.
    EXPECT_EQ(Sent(), (Reports{"00 05 12 00 00 00 00 00 00", kEmptyOutput}));
    EXPECT_EQ(hidcard_set_debounce_time(0, 2, 1), 0);
    EXPECT_EQ(Sent(), Reports{kEmptyOutput});
    // The mask comes before the levels: of the levels 0xFF only the four bits inside the mask 0x0F
    // are sent, as 0f 0f.
    EXPECT_EQ(hidcard_set_digital_out_all(0, 0x0F, 0xFF), 0);
    EXPECT_EQ(hidcard_set_output(0, 0, 0, 1, 5, 999), 0); // PWM 1 value ignored: flag bit 1 clear
    EXPECT_EQ(hidcard_set_pwm_out(0, 1, 0x12345), 0);     // low 16 bits
    // No empty reports appear between these, since the output report that ends each flush carries
    // the change itself. Byte 4 holds the PWM flags, 01 for PWM 0 and 02 for PWM 1, and 0x12345 is
    // cut to 23 45 in the last two bytes.
    EXPECT_EQ(Sent(), (Reports{"00 03 0f 0f 00 00 00 00 00", "00 03 00 00 01 00 05 00 00",
                               "00 03 00 00 02 00 00 23 45"}));
    EXPECT_EQ(hidcard_get_digital_out_all(0), 0x0F);
    EXPECT_EQ(hidcard_get_pwm_out(0, 0), 5);
    EXPECT_EQ(hidcard_get_pwm_out(0, 1), 0x2345);
    EXPECT_EQ(hidcard_set_digital_mode(0, 7, 6), 0); // mode keeps its two low bits
    EXPECT_EQ(hidcard_set_pwm_mode(0, 1, 3), 0);
    // Modes take two bits per port: mode 6 is cut to 2 and lands in bits 14 and 15 for port 7,
    // giving 80 00, while mode 3 on PWM 1 gives 0c. The second configuration report repeats the 80
    // 00 because it carries the whole configuration, not just the change.
    EXPECT_EQ(Sent(), (Reports{"00 01 00 80 00 00 0a 00 64", kEmptyOutput,
                               "00 01 0c 80 00 00 0a 00 64", kEmptyOutput}));
    EXPECT_EQ(hidcard_get_digital_mode(0, 7), 2);
    EXPECT_EQ(hidcard_get_pwm_mode(0, 1), 3);
    // The card took every setting.
    EXPECT_EQ(sim().Outputs(0), (hidcard::OutputLevels{0x0F, {5, 0x2345}}));
    EXPECT_EQ(sim().Config(0), (hidcard::Config1{0x0C, 0x8000, 10, 100}));
}

// Stages changes of every kind in mixed order with auto-flush off, then flushes once. The order of
// the reports comes from the flush and not from the calls: configuration first, then the changed
// counters by rising number, then the outputs.
TEST_F(Staging, FlushSendsConfigurationCountersThenOutputs) {
    OpenCard(0);
    // The setter returns the flag it replaces, which is 1 on a freshly opened card.
    EXPECT_EQ(hidcard_set_auto_flush(0, 0), 1);
    EXPECT_EQ(hidcard_set_digital_out(0, 0, 1), 0);
    // A nonzero level counts as on, so 7 simply sets bit 5.
    EXPECT_EQ(hidcard_set_digital_out(0, 5, 7), 0);
    EXPECT_EQ(hidcard_set_pwm_out(0, 1, 70000), 0);
    EXPECT_EQ(hidcard_set_debounce_time(0, 4, 7), 0);
    EXPECT_EQ(hidcard_set_counter(0, 4, 100), 0);
    EXPECT_EQ(hidcard_set_counter(0, 1, 0x1234), 0);
    EXPECT_EQ(hidcard_set_debounce_time(0, 3, 1), 0); // unchanged: no report for counter 3
    EXPECT_EQ(hidcard_set_max_report_interval(0, 250), 0);
    EXPECT_EQ(hidcard_set_digital_mode(0, 1, 1), 0);
    EXPECT_EQ(Sent(), Reports{}) << "auto-flush off: nothing sent";
    EXPECT_EQ(hidcard_get_digital_out(0, 0), 0) << "getters show current values only";
    EXPECT_EQ(hidcard_get_max_report_interval(0), 100);
    EXPECT_EQ(hidcard_flush(0), 0);
    // Both changes to counter 4 share one report: 34 is flag 1 for the value 100 (00 64) plus flag
    // 2 for the debounce time 7 (00 07). Outputs 0 and 5 add up to 21 in mask and levels, and
    // 70000 is cut to its low 16 bits, 11 70.
    EXPECT_EQ(Sent(), (Reports{"00 01 00 00 04 00 0a 00 fa", "00 05 11 12 34 00 00 00 00",
                               "00 05 34 00 64 00 07 00 00", "00 03 21 21 02 00 00 11 70"}));
    EXPECT_EQ(hidcard_get_digital_out_all(0), 0x21);
    EXPECT_EQ(hidcard_get_debounce_time(0, 4), 7);
    EXPECT_EQ(hidcard_get_max_report_interval(0), 250);
    EXPECT_EQ(sim().Debounce(0), (std::array<std::uint16_t, 5>{1, 1, 1, 1, 7}));
    EXPECT_EQ(sim().Counters(0)[1], 0x1234);
    // Everything went out; the outputs stay pending.
    EXPECT_EQ(hidcard_flush(0), 0);
    // The first flush used up the configuration and counter changes, so neither is sent twice.
    EXPECT_EQ(Sent(), Reports{kEmptyOutput});
}

// Staged and current values are kept apart: a query replaces what the getters show but leaves
// staged changes in place. After the flush the library works out the new output state from the
// last answer, so 0xF0 with bit 0 set becomes 0xF1.
TEST_F(Staging, FlushMergesUntouchedOutputsFromTheCardsAnswer) {
    OpenCard(0);
    EXPECT_EQ(hidcard_set_auto_flush(0, 0), 1);
    EXPECT_EQ(hidcard_set_digital_out(0, 0, 1), 0);
    // The card's outputs and settings changed behind the library's back.
    sim().SetOutputs(0, {0xF0, {300, 400}});
    // With two bits per port, 0x05 means mode 1 on both PWM outputs and 0x0003 means mode 3 on
    // digital output 0.
    sim().SetConfig(0, {0x05, 0x0003, 33, 44});
    sim().SetDebounce(0, {9, 9, 9, 9, 9});
    ASSERT_EQ(hidcard_query_output(0), 0);
    ASSERT_EQ(hidcard_query_config1(0), 0);
    ASSERT_EQ(hidcard_query_counter_debounce(0), 0);
    // The getters show the answers, not the staged values.
    EXPECT_EQ(hidcard_get_digital_out_all(0), 0xF0);
    EXPECT_EQ(hidcard_get_pwm_out(0, 1), 400);
    EXPECT_EQ(hidcard_get_min_report_interval(0), 33);
    EXPECT_EQ(hidcard_get_pwm_mode(0, 0), 1);
    EXPECT_EQ(hidcard_get_digital_mode(0, 0), 3);
    EXPECT_EQ(hidcard_get_debounce_time(0, 2), 9);
    int32_t d = -1, p0 = -1, p1 = -1;
    EXPECT_EQ(hidcard_get_output(0, &d, &p0, &p1), 0);
    EXPECT_EQ(d, 0xF0);
    EXPECT_EQ(p0, 300);
    EXPECT_EQ(p1, 400);
    // Drops what was recorded so far, so that the next list holds only what the flush sends.
    Sent();
    // The staged debounce times (1) now differ from the card's: sent again.
    EXPECT_EQ(hidcard_flush(0), 0);
    // A debounce time goes out when its staged value differs from the current one, here 1 against
    // 9 on all five counters, and flag 2 alone leaves the counter values untouched. The
    // configuration differs too but is not sent, because no setter changed it. Mask 01 keeps the
    // other seven outputs as the card has them.
    EXPECT_EQ(Sent(), (Reports{"00 05 20 00 00 00 01 00 00", "00 05 21 00 00 00 01 00 00",
                               "00 05 22 00 00 00 01 00 00", "00 05 23 00 00 00 01 00 00",
                               "00 05 24 00 00 00 01 00 00", "00 03 01 01 00 00 00 00 00"}));
    EXPECT_EQ(hidcard_get_digital_out_all(0), 0xF1);
}

// set_auto_flush returns the flag it replaces, so each expected result is the value stored by the
// call before it. The number is kept whole and not reduced to 0 or 1.
TEST_F(Staging, AutoFlushFlagIsStoredAsGivenAndEachChangeFlushes) {
    OpenCard(0);
    EXPECT_EQ(hidcard_get_auto_flush(0), 1);
    EXPECT_EQ(hidcard_set_auto_flush(0, 0), 1);
    EXPECT_EQ(hidcard_set_auto_flush(0, 0), 0);
    EXPECT_EQ(hidcard_set_auto_flush(0, 5), 0);
    EXPECT_EQ(hidcard_get_auto_flush(0), 5);
    EXPECT_EQ(hidcard_set_digital_out(0, 1, 1), 0); // 5 counts as on
    EXPECT_EQ(Sent(), Reports{"00 03 02 02 00 00 00 00 00"});
    EXPECT_EQ(hidcard_set_auto_flush(0, -1), 5);
    EXPECT_EQ(hidcard_get_auto_flush(0), -1);
    // Output 1 was staged above, so this flush has an output report to send; the earlier
    // set_auto_flush calls had nothing pending and left no trace.
    EXPECT_EQ(Sent(), Reports{kEmptyOutput}) << "set_auto_flush always flushes";
}

TEST_F(Staging, ResetWithAutoFlushOnSendsTheWholeSequence) {
    AddCard(0);
    // Set before the card is opened, so the library starts out knowing 2 and 3 for counters 1 and
    // 3. Those are the two debounce times the reset has to send.
    sim().SetDebounce(0, {1, 2, 1, 3, 1});
    OpenCard(0);
    EXPECT_EQ(hidcard_set_digital_out(0, 7, 1), 0);
    EXPECT_EQ(hidcard_set_pwm_mode(0, 0, 2), 0);
    Sent();
    EXPECT_EQ(hidcard_reset(0), 0);
    // An output report closes each flush, which splits the list into four. The first flush sends
    // the default configuration and turns all outputs off (mask ff, levels 00, PWM flags 03); the
    // second is empty. The third zeroes the counters, where 10 sets only the value of counter 0
    // and 31 also restores debounce time 1 on counter 1. The fourth is empty again.
    EXPECT_EQ(Sent(),
              (Reports{"00 01 00 00 00 00 0a 00 64", "00 03 ff 00 03 00 00 00 00", kEmptyOutput,
                       "00 05 10 00 00 00 00 00 00", "00 05 31 00 00 00 01 00 00",
                       "00 05 12 00 00 00 00 00 00", "00 05 33 00 00 00 01 00 00",
                       "00 05 14 00 00 00 00 00 00", kEmptyOutput, kEmptyOutput}));
    // Reset leaves the auto-flush flag as it found it.
    EXPECT_EQ(hidcard_get_auto_flush(0), 1);
    EXPECT_EQ(hidcard_get_digital_out_all(0), 0);
    for (int p = 0; p < 2; ++p) {
        EXPECT_EQ(hidcard_get_pwm_out(0, p), 0);
        EXPECT_EQ(hidcard_get_pwm_mode(0, p), 0);
    }
    for (int p = 0; p < 8; ++p)
        EXPECT_EQ(hidcard_get_digital_mode(0, p), 0);
    EXPECT_EQ(hidcard_get_min_report_interval(0), 10);
    EXPECT_EQ(hidcard_get_max_report_interval(0), 100);
    for (int c = 0; c < 5; ++c)
        EXPECT_EQ(hidcard_get_debounce_time(0, c), 1);
    EXPECT_EQ(sim().Debounce(0), (std::array<std::uint16_t, 5>{1, 1, 1, 1, 1}));
}

TEST_F(Staging, ResetWithAutoFlushOffBatchesItsReports) {
    OpenCard(0);
    EXPECT_EQ(hidcard_set_auto_flush(0, 0), 1);
    EXPECT_EQ(hidcard_set_debounce_time(0, 0, 5), 0);
    Sent();
    EXPECT_EQ(hidcard_reset(0), 0);
    // The debounce time staged before the reset is not dropped: the first flush still sends 5 to
    // counter 0. That makes 5 the current value, so zeroing this counter needs 30 with debounce
    // time 1, while the other four need only flag 1. With the flag off there are three flushes,
    // not four.
    EXPECT_EQ(Sent(), (Reports{"00 01 00 00 00 00 0a 00 64", "00 05 20 00 00 00 05 00 00",
                               "00 03 ff 00 03 00 00 00 00", "00 05 30 00 00 00 01 00 00",
                               "00 05 11 00 00 00 00 00 00", "00 05 12 00 00 00 00 00 00",
                               "00 05 13 00 00 00 00 00 00", "00 05 14 00 00 00 00 00 00",
                               kEmptyOutput, kEmptyOutput}));
    EXPECT_EQ(hidcard_get_auto_flush(0), 0);
}

// The configuration is first in a flush, so its refused write ends the flush before the counter
// and the output get their turn.
TEST_F(Staging, AFailedSendStopsTheFlushAndFailsTheCard) {
    OpenCard(0);
    EXPECT_EQ(hidcard_set_auto_flush(0, 0), 1);
    EXPECT_EQ(hidcard_set_min_report_interval(0, 20), 0);
    EXPECT_EQ(hidcard_set_counter(0, 0, 1), 0);
    EXPECT_EQ(hidcard_set_digital_out(0, 0, 1), 0);
    sim().SetFault(0, Fault::RefuseWrites, true);
    EXPECT_EQ(hidcard_flush(0), -1);
    EXPECT_STREQ(hidcard_last_error(), "WriteFile() failed for card 0 - Broken pipe");
    // The record reads as if the configuration had gone out, and the card
    // refuses every later call with the send's text.
    for (auto call :
         {+[] { return hidcard_get_min_report_interval(0); }, +[] { return hidcard_flush(0); },
          +[] { return hidcard_set_digital_out(0, 1, 1); }}) {
        // The unary plus in the list turns each lambda into a plain function pointer; without it
        // the three would have different types and the list would not compile.
        EXPECT_EQ(call(), -1);
        EXPECT_STREQ(hidcard_last_error(), "WriteFile() failed for card 0 - Broken pipe");
    }
    // Closing works on a failed card and discards the stored failure. The fault must be lifted
    // before the card is opened again, because opening sends queries.
    EXPECT_EQ(hidcard_close(0), 0);
    sim().SetFault(0, Fault::RefuseWrites, false);
    ASSERT_EQ(hidcard_open(0), 0) << hidcard_last_error();
    EXPECT_EQ(hidcard_get_auto_flush(0), 1) << "a fresh record";
}

// NoStatus keeps the emulator from sending status reports of its own, so the getters read 0 until
// the injected one arrives.
TEST_F(Staging, InputGettersFollowTheLastStatus) {
    AddCard(0);
    sim().SetFault(0, Fault::NoStatus, true);
    OpenCard(0);
    EXPECT_EQ(hidcard_get_digital_in_all(0), 0);
    EXPECT_EQ(hidcard_get_analog_in(0, 1), 0);
    EXPECT_EQ(hidcard_get_counter(0, 4), 0);
    StatusBlock s{};
    s.digitalIn = 0xF5;
    s.analogIn[0] = 0x07FF;
    s.analogIn[1] = 0x0155;
    s.counter[4] = 65535;
    auto r = hidcard::EncodeStatus(s);
    sim().InjectReport(0, r.data(), r.size());
    // Waits until the reader thread has stored the injected status, so the getters below do not
    // race with it. The null pointer only declines the copy.
    ASSERT_EQ(hidcard_recv(0, nullptr), 0);
    EXPECT_EQ(hidcard_get_digital_in_all(0), 0xF5);
    // 0xF5 is 1111 0101 in binary, so bits 0 to 4 read 1, 0, 1, 0, 1.
    const int bits[5] = {1, 0, 1, 0, 1};
    for (int p = 0; p < 5; ++p)
        EXPECT_EQ(hidcard_get_digital_in(0, p), bits[p]) << p;
    // The getter keeps ten bits: 0x07FF becomes 0x3FF, while 0x0155 fits and stays whole.
    EXPECT_EQ(hidcard_get_analog_in(0, 0), 0x3FF);
    EXPECT_EQ(hidcard_get_analog_in(0, 1), 0x155);
    EXPECT_EQ(hidcard_get_counter(0, 4), 65535);
}

// NULL where the library takes a pointer: a report to send fails with its
// text and sends nothing; an output the caller does not want is skipped.
TEST_F(Staging, NullPointersFailOrAreSkipped) {
    OpenCard(0);
    EXPECT_EQ(hidcard_send_raw(0, nullptr), -1);
    EXPECT_STREQ(hidcard_last_error(), "Invalid report pointer NULL for card 0");
    EXPECT_TRUE(Sent(0).empty());
    // A null report is refused before any write, so it does not fail the card the way a refused
    // write does.
    EXPECT_GE(hidcard_poll(0), 0) << "the card stays usable: " << hidcard_last_error();

    ASSERT_EQ(hidcard_set_output(0, 0xFF, 0x5A, 3, 100, 200), 0);
    // Bit i decides whether pointer i is passed, so the eight rounds cover every mix of wanted and
    // skipped outputs. With 5, the first and third values arrive as 0x5A and 200 and the second
    // keeps its -5.
    for (unsigned present = 0; present < 8; ++present) {
        SCOPED_TRACE(present);
        int32_t v[3] = {-5, -5, -5};
        auto at = [&](int i) { return present & (1u << i) ? &v[i] : nullptr; };
        EXPECT_EQ(hidcard_get_output(0, at(0), at(1), at(2)), 0);
        const int32_t want[3] = {0x5A, 100, 200};
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(v[i], present & (1u << i) ? want[i] : -5) << i;
    }
}

TEST_F(Staging, GetOutputWritesNothingOnFailure) {
    // Three different start values, so that a write to any of them would show. Card 2 is never
    // opened here.
    int32_t d = 11, p0 = 12, p1 = 13;
    EXPECT_EQ(hidcard_get_output(2, &d, &p0, &p1), -1);
    EXPECT_STREQ(hidcard_last_error(), "K8055 card number 2 not open");
    EXPECT_EQ(d, 11);
    EXPECT_EQ(p0, 12);
    EXPECT_EQ(p1, 13);
}

} // namespace
} // namespace hidtest
