// The card model driven step by step with a fake clock.
#include "hidcardsim/card_model.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono_literals;
using hidcardsim::CardModel;
using hidcardsim::Fault;
using hidcardsim::TimePoint;
using Bytes = std::vector<std::uint8_t>;

// Drives a CardModel with time points the tests pick, so nothing here sleeps or reads a clock. A
// test feeds in host reports with Write and input changes with the model's setters, asks
// NextDeadline when something falls due, and collects with PollAt what the card sends. The steps
// of a test build on each other, as the model keeps its state and the time of its last status
// between them.
class CardModelTest : public ::testing::Test {
  protected:
    const TimePoint t0{std::chrono::hours(1)};
    CardModel model{t0};

    // Puts report id 0 in front, because the model takes 9-byte writes: 8 bytes without the id
    // change nothing, as SettingReportsAreApplied shows.
    void Write(const Bytes &report, TimePoint at) {
        Bytes w{0x00};
        w.insert(w.end(), report.begin(), report.end());
        model.OnOutputReport(w.data(), w.size(), at);
    }
    std::vector<Bytes> PollAt(TimePoint t) {
        std::vector<Bytes> got;
        // Copies the first r.size bytes and no more, so a short report comes back as a shorter
        // vector and differs from a full one.
        for (const hidcardsim::Emitted &r : model.Poll(t))
            got.emplace_back(r.bytes.begin(), r.bytes.begin() + static_cast<long>(r.size));
        return got;
    }
};

TEST_F(CardModelTest, StatusEveryMaxIntervalWhileNothingChanges) {
    // The maximum interval at power-on is 100 units of 100 us, which is 10 ms.
    EXPECT_EQ(model.NextDeadline(), t0 + 10ms);
    EXPECT_TRUE(PollAt(t0 + 9900us).empty());
    auto got = PollAt(t0 + 10ms);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // Paced from the report actually sent, not from the deadline it missed.
    EXPECT_EQ(PollAt(t0 + 23ms).size(), 1u);
    // 23 ms + 10 ms, not the 30 ms a fixed grid would give.
    EXPECT_EQ(model.NextDeadline(), t0 + 33ms);
}

TEST_F(CardModelTest, ChangeIsReportedNoSoonerThanMinIntervalAfterLastStatus) {
    ASSERT_EQ(PollAt(t0 + 10ms).size(), 1u);
    model.SetDigitalInput(2, true);
    EXPECT_EQ(model.NextDeadline(), t0 + 11ms);
    EXPECT_TRUE(PollAt(t0 + 10500us).empty());
    auto got = PollAt(t0 + 11ms);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0][1], 0x04);
    // Reported: back to the maximum interval.
    EXPECT_EQ(model.NextDeadline(), t0 + 21ms);
    // A change long after the last status goes out at once.
    model.SetDigitalInput(2, false);
    // The setter takes no time, so the deadline is the last status at 11 ms plus the minimum of 1
    // ms. If that has passed when the caller polls, the report is due at once.
    EXPECT_EQ(model.NextDeadline(), t0 + 12ms);
}

TEST_F(CardModelTest, ChangeUndoneBeforeTheReportIsNoChange) {
    model.SetAnalog(1, 5);
    // Back to the starting value, so the deadline stays at the quiet 10 ms; a change that stood
    // would bring it forward.
    model.SetAnalog(1, 0);
    EXPECT_EQ(model.NextDeadline(), t0 + 10ms);
}

TEST_F(CardModelTest, StatusCarriesEveryInputAndCounter) {
    model.SetDigitalInputs(0xF5); // bits 5..7 go out as set
    model.SetDigitalInput(0, false);
    model.SetAnalog(0, 0x03FF);
    model.SetAnalog(1, 0xABCD); // all 16 bits are sent
    model.Pulse(1, 2);
    model.Pulse(1, 1);
    model.Pulse(4, 65537);          // wraps
    model.SetDigitalInput(7, true); // not an input port: ignored
    auto got = PollAt(t0 + 1ms);
    ASSERT_EQ(got.size(), 1u);
    // Type 1, the digital bits (0xF5 without bit 0 is 0xF4), two analog values from byte 2 and
    // five counters from byte 6, high byte first. Counter 1 shows 2 + 1 = 3, and counter 4 shows
    // 65537 mod 65536 = 1.
    EXPECT_EQ(got[0], (Bytes{1, 0xF4, 0x03, 0xFF, 0xAB, 0xCD, 0, 0, 0, 3, 0, 0, 0, 0, 0, 1}));
}

TEST_F(CardModelTest, ReportIntervalsFollowTheConfiguration) {
    struct Case {
        std::uint16_t min, max;
        // The wait for the next status without a change and with one. Both come from min and max
        // in units of 100 us, so 50 and 200 give 5 ms and 20 ms.
        std::chrono::microseconds quiet, change;
    };
    const Case cases[] = {
        {50, 200, 20ms, 5ms},   {0, 10, 1ms, 0ms},
        {0, 3, 1ms, 0ms},       // a maximum below 10 counts as 10
        {300, 100, 30ms, 30ms}, // a maximum below the minimum counts as the minimum
        {10, 50000, 5s, 1ms},
    };
    TimePoint t = t0;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "min " << c.min << " max " << c.max);
        Write({1, 0, 0, 0, static_cast<std::uint8_t>(c.min >> 8), static_cast<std::uint8_t>(c.min),
               static_cast<std::uint8_t>(c.max >> 8), static_cast<std::uint8_t>(c.max)},
              t);
        // Longer than the 5 s of the slowest case, so a status is due in each. However many
        // intervals were missed, the poll sends one status and the intervals start again from t.
        t += 10s;
        ASSERT_EQ(PollAt(t).size(), 1u);
        EXPECT_EQ(model.NextDeadline(), t + c.quiet);
        model.Pulse(0, 1);
        EXPECT_EQ(model.NextDeadline(), t + c.change);
        PollAt(t + c.change);
        t += c.change;
    }
}

TEST_F(CardModelTest, SettingReportsAreApplied) {
    using hidcardsim::CardState;
    // A case edits just the fields its write should change; the others are compared too, so a
    // write that spills over fails.
    struct Case {
        const char *what;
        Bytes write; // as the library writes it, report id first
        void (*expect)(CardState &);
    };
    // In command 3, byte 2 is the mask and byte 3 the levels: from 0x0E, mask 0x21 with levels
    // 0xFF gives (0x0E & ~0x21) | 0x21 = 0x2F. In command 5, the low four bits of byte 2 pick the
    // counter, 0x10 loads its value and 0x20 its debounce, so 0x34 does both for counter 4 and
    // 0x21 ignores the 0x55 bytes.
    const Case cases[] = {
        {"configuration, every field",
         {0, 1, 0xF6, 0x12, 0x34, 0x01, 0x2C, 0xC3, 0x50},
         [](CardState &s) {
             s.config = {0xF6, 0x1234, 300, 50000};
         }},
        {"levels under the mask, PWM 1 under its flag",
         {0, 3, 0x21, 0xFF, 0x02, 0, 0, 0x03, 0xFF},
         [](CardState &s) {
             s.outputs.digitalOut = 0x2F;
             s.outputs.pwmOut[1] = 1023;
         }},
        {"a level cleared under the mask, PWM 0 only",
         {0, 3, 0x02, 0x00, 0x01, 0x12, 0x34, 9, 9},
         [](CardState &s) {
             s.outputs.digitalOut = 0x0C;
             s.outputs.pwmOut[0] = 0x1234;
         }},
        {"empty output report", {0, 3, 0, 0, 0, 0, 0, 0, 0}, [](CardState &) {}},
        {"counter load and debounce",
         {0, 5, 0x34, 0, 100, 0, 7, 0, 0},
         [](CardState &s) {
             s.counters[4] = 100;
             s.debounce[4] = 7;
         }},
        {"debounce alone",
         {0, 5, 0x21, 0x55, 0x55, 0x01, 0x00, 0, 0},
         [](CardState &s) { s.debounce[1] = 256; }},
        {"counter load alone",
         {0, 5, 0x12, 0xFF, 0xFE, 0x77, 0x77, 0, 0},
         [](CardState &s) { s.counters[2] = 0xFFFE; }},
        {"counter index 5", {0, 5, 0x35, 0, 1, 0, 1, 0, 0}, [](CardState &) {}},
        {"unknown command", {0, 9, 1, 2, 3, 4, 5, 6, 7}, [](CardState &) {}},
        {"8 bytes without report id", {3, 0xFF, 0xFF, 3, 1, 1, 1, 1}, [](CardState &) {}},
        {"10 bytes", {0, 3, 0xFF, 0xFF, 3, 1, 1, 1, 1, 0}, [](CardState &) {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CardModel m(t0);
        // Starts from values other than zero, so that a write which clears something it should
        // leave alone shows up.
        m.SetOutputs({0x0E, {5, 6}});
        m.Pulse(4, 9);
        CardState want = m.State();
        c.expect(want);
        m.OnOutputReport(c.write.data(), c.write.size(), t0);
        const CardState &got = m.State();
        EXPECT_EQ(got.config, want.config);
        EXPECT_EQ(got.outputs, want.outputs);
        EXPECT_EQ(got.counters, want.counters);
        EXPECT_EQ(got.debounce, want.debounce);
    }
}

TEST_F(CardModelTest, QueriesAreAnsweredAtOnce) {
    model.SetConfig({0x31, 0xA55A, 12, 345});
    model.SetOutputs({0x81, {0x0102, 0x0304}});
    model.SetDebounce({1, 2, 3, 0x1000, 0xFFFF});
    struct Case {
        std::uint8_t query;
        Bytes answer;
    };
    const Case cases[] = {
        {2, {2, 0x31, 0xA5, 0x5A, 0, 12, 0x01, 0x59, 0, 0, 0, 0, 0, 0, 0, 0}},
        {4, {3, 0, 0x81, 0, 0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0, 0, 0, 0, 0}},
        {6, {4, 0, 0, 1, 0, 2, 0, 3, 0x10, 0, 0xFF, 0xFF, 0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.query));
        // Before the first status falls due, so the answer is the one report the poll returns.
        const TimePoint at = t0 + 2ms;
        Write({c.query, 0, 0, 0, 0, 0, 0, 0}, at);
        EXPECT_EQ(model.NextDeadline(), at);
        auto got = PollAt(at);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], c.answer);
    }
    // Answers go out in the order asked, each once.
    Write({6, 0, 0, 0, 0, 0, 0, 0}, t0 + 3ms);
    Write({2, 0, 0, 0, 0, 0, 0, 0}, t0 + 3ms);
    auto got = PollAt(t0 + 3ms);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0][0], 4);
    EXPECT_EQ(got[1][0], 2);
    EXPECT_TRUE(PollAt(t0 + 4ms).empty());
}

TEST_F(CardModelTest, FirmwareFaults) {
    model.SetFault(Fault::NoAnswer, true);
    Write({2, 0, 0, 0, 0, 0, 0, 0}, t0);
    EXPECT_EQ(model.NextDeadline(), t0 + 10ms);
    EXPECT_EQ(PollAt(t0 + 10ms).size(), 1u); // the status, no answer
    model.SetFault(Fault::NoAnswer, false);

    model.SetFault(Fault::NoStatus, true);
    model.Pulse(0, 1);
    EXPECT_EQ(model.NextDeadline(), TimePoint::max());
    // Empty also shows that the query ignored under NoAnswer was dropped, not kept until the fault
    // ended.
    EXPECT_TRUE(PollAt(t0 + 1h).empty());
    Write({4, 0, 0, 0, 0, 0, 0, 0}, t0 + 1h); // queries are still answered
    EXPECT_EQ(PollAt(t0 + 1h).size(), 1u);
    model.SetFault(Fault::NoStatus, false);

    model.SetFault(Fault::ShortReport, true);
    auto got = PollAt(t0 + 2h);
    ASSERT_EQ(got.size(), 1u);
    // 15 bytes instead of 16. Counter 0 shows the pulse made under NoStatus, so counting goes on
    // while statuses are held back.
    EXPECT_EQ(got[0], (Bytes{1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
    model.SetFault(Fault::ShortReport, false);

    model.SetFault(Fault::UnknownType, true);
    got = PollAt(t0 + 3h);
    // The fault adds a report of type 0x7F ahead of the ordinary status and doesn't replace it.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (Bytes{0x7F, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(got[1][0], 1);
    EXPECT_EQ(got[1].size(), 16u);
}

TEST_F(CardModelTest, FloodSendsBurstsUntilNoStatus) {
    model.SetFault(Fault::Flood, true);
    EXPECT_EQ(model.NextDeadline(), t0 + CardModel::kFloodPause);
    auto got = PollAt(t0 + 1ms);
    EXPECT_EQ(got.size(), static_cast<std::size_t>(CardModel::kFloodBurst));
    EXPECT_EQ(model.NextDeadline(), t0 + 1ms + CardModel::kFloodPause);
    model.SetFault(Fault::NoStatus, true);
    EXPECT_EQ(model.NextDeadline(), TimePoint::max());
    model.SetFault(Fault::NoStatus, false);
    model.SetFault(Fault::Flood, false);
    // The burst at 1 ms counts as the last status, so the usual 10 ms run from there.
    EXPECT_EQ(model.NextDeadline(), t0 + 11ms);
}

TEST_F(CardModelTest, StatusEveryOverridesTheIntervals) {
    model.SetStatusEvery(250us);
    EXPECT_EQ(model.NextDeadline(), t0 + 250us);
    model.SetStatusEvery(0us);
    EXPECT_EQ(model.NextDeadline(), t0 + 10ms);
}

TEST_F(CardModelTest, PowerOnResetsTheCardButNotItsInputs) {
    // These writes move the settings, outputs and a counter away from their power-on values;
    // otherwise the checks after PowerOn would pass without a reset.
    Write({1, 1, 0, 2, 0, 20, 0, 200}, t0);
    Write({3, 0xFF, 0xFF, 3, 0, 1, 0, 2}, t0);
    Write({5, 0x33, 0, 9, 0, 9, 0, 0}, t0);
    model.SetDigitalInputs(0x11);
    model.SetAnalog(0, 700);
    model.Pulse(1, 5);
    model.SetFault(Fault::NoAnswer, true);
    Write({2, 0, 0, 0, 0, 0, 0, 0}, t0);

    model.PowerOn(t0 + 1s);
    const auto &s = model.State();
    EXPECT_EQ(s.config, (hidcard::Config1{0, 0, 10, 100}));
    EXPECT_EQ(s.outputs, hidcard::OutputLevels{});
    EXPECT_EQ(s.counters, (std::array<std::uint16_t, 5>{}));
    EXPECT_EQ(s.debounce, (std::array<std::uint16_t, 5>{1, 1, 1, 1, 1}));
    EXPECT_EQ(s.digitalIn, 0x11);
    EXPECT_EQ(s.analogIn[0], 700);
    EXPECT_TRUE(model.HasFault(Fault::NoAnswer));
    // The inputs are not news to a card that just powered on.
    EXPECT_EQ(model.NextDeadline(), t0 + 1s + 10ms);
}

} // namespace
