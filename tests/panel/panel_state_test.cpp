// What the page is sent: frames that merge any number of reports into the
// cards' latest state, and say when a card comes and goes.
#include "panel_state.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>

namespace {

using panel::Nanos;
using panel::PanelState;
using panel::StreamCursor;

// Feeds card events into a PanelState and reads back the frames a page would get. A StreamCursor
// keeps the place of one stream, so each frame holds just the cards changed since that cursor's
// last one. Most tests therefore fetch and drop the first frame, which lists all the cards, before
// they cause the change they look for.
std::array<std::uint8_t, 16> Status(std::uint8_t digital, std::uint16_t a0, std::uint16_t c4) {
    // The leading 1 marks a status report. Analog input 0 goes into bytes 2 and 3 and counter 4
    // into bytes 14 and 15, high byte first, so 512 becomes 0x02 0x00.
    return {1,
            digital,
            static_cast<std::uint8_t>(a0 >> 8),
            static_cast<std::uint8_t>(a0),
            0,
            0,
            0,
            0,
            0,
            0,
            0,
            0,
            0,
            0,
            static_cast<std::uint8_t>(c4 >> 8),
            static_cast<std::uint8_t>(c4)};
}

// An empty frame means nothing to send and is not valid JSON, so it becomes an empty array that
// callers can measure like any other. The call moves the cursor on: a second call without a change
// between them finds nothing.
nlohmann::json Cards(PanelState &s, StreamCursor &c, bool statusToo = false) {
    const std::string frame = s.Frame(c, statusToo, panel::MonotonicNow());
    return frame.empty() ? nlohmann::json::array() : nlohmann::json::parse(frame)["cards"];
}

TEST(PanelFrames, ManyReportsBecomeOneFrameOfTheLatestState) {
    PanelState s;
    StreamCursor c;
    EXPECT_EQ(Cards(s, c).size(), 4u); // a new stream gets every card once
    s.CardArrived(1, {});
    const Nanos t = panel::MonotonicNow() - 2000000000; // 1.5 s of reports, 1 ms apart
    for (int i = 0; i < 1500; ++i) {
        const auto r =
            Status(static_cast<std::uint8_t>(i & 0x1F), static_cast<std::uint16_t>(i), 7);
        // The offset is computed as an int: 1499 * 1000000 still fits, but from 2148 reports on it
        // would overflow. Starting two seconds back keeps the last report, at 1.499 s, in the
        // past.
        s.CardReport(1, r.data(), t + i * 1000000);
    }
    const nlohmann::json cards = Cards(s, c);
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0]["card"], 1);
    EXPECT_EQ(cards[0]["connected"], true);
    // The last i is 1499, whose low five bits are 27 and whose low ten are 475, so a frame built
    // from an earlier report would show.
    EXPECT_EQ(cards[0]["din"], 1499 & 0x1F);
    EXPECT_EQ(cards[0]["ain"][0], 1499 & 0x3FF); // 10 bits, as the card's analog getter
    EXPECT_EQ(cards[0]["counter"][4], 7);
    EXPECT_EQ(cards[0]["reports"], 1500);
    // Reports 1 ms apart make 1000 a second by their own times, though the loop delivers them far
    // faster.
    EXPECT_NEAR(cards[0]["rate"].get<double>(), 1000.0, 1.0);
    EXPECT_TRUE(Cards(s, c).empty()); // nothing new
}

TEST(PanelFrames, UnchangedReportsOnlyCountAtTheStatusPace) {
    PanelState s;
    StreamCursor c;
    Cards(s, c);
    s.CardArrived(0, {});
    const auto r = Status(3, 512, 0);
    s.CardReport(0, r.data(), panel::MonotonicNow());
    EXPECT_EQ(Cards(s, c).size(), 1u);
    s.CardReport(0, r.data(), panel::MonotonicNow());      // same inputs again
    const std::array<std::uint8_t, 16> answer{3, 0, 0x0F}; // an output answer, not a status
    s.CardReport(0, answer.data(), panel::MonotonicNow());
    EXPECT_TRUE(Cards(s, c).empty());
    // The flag lets out a card whose report count alone has changed, which the call before held
    // back.
    const nlohmann::json cards = Cards(s, c, true);
    ASSERT_EQ(cards.size(), 1u);
    // Two status reports were counted; the output answer, of type 3, was not.
    EXPECT_EQ(cards[0]["reports"], 2);
    EXPECT_EQ(cards[0]["din"], 3);
}

TEST(PanelFrames, DepartureErrorsAndReadBackReachTheStream) {
    PanelState s;
    StreamCursor c;
    Cards(s, c);
    panel::CardSettings settings;
    settings.digitalOut = 0x08;
    settings.pwmOut = {512, 0};
    s.CardArrived(2, settings);
    EXPECT_EQ(Cards(s, c)[0]["dout"], 8);
    s.CardSettingsRead(2, settings); // the same again: nothing to send
    EXPECT_TRUE(Cards(s, c).empty());
    settings.digitalOut = 0x48;
    s.CardSettingsRead(2, settings);
    // Bit 6 has joined bit 3, 0x40 + 0x08, and this difference is what makes the read-back worth a
    // frame.
    EXPECT_EQ(Cards(s, c)[0]["dout"], 0x48);
    // Card 3 never arrived, yet its error must mark it present but not connected. It is the only
    // card changed, so it stands first in the frame.
    s.CardError(3, "Cannot open K8055 card number 3: Permission denied");
    nlohmann::json cards = Cards(s, c);
    EXPECT_EQ(cards[0]["present"], true);
    EXPECT_EQ(cards[0]["connected"], false);
    EXPECT_EQ(cards[0]["error"], "Cannot open K8055 card number 3: Permission denied");
    s.CardDeparted(2, "Read error on K8055 card number 2 - Input/output error");
    cards = Cards(s, c);
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0]["present"], false);
    EXPECT_EQ(cards[0]["error"], "Read error on K8055 card number 2 - Input/output error");
}

TEST(PanelFrames, StopEndsEveryWait) {
    PanelState s;
    StreamCursor c;
    Cards(s, c);
    s.Stop();
    // Stop comes before the waits, so it must have a lasting effect and not just wake threads
    // already waiting. A wait that ignored it would hold the test for a minute. The LL keeps the
    // product in 64 bits, as 60 billion does not fit in 32.
    const Nanos far = panel::MonotonicNow() + 60LL * 1000000000;
    EXPECT_FALSE(s.WaitChange(c, far));
    EXPECT_FALSE(s.SleepUntil(far));
}

} // namespace
