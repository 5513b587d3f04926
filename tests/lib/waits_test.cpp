// The reader thread and the calls that wait on it, against the emulator.
#include "sim_fixture.h"

#include "hidcard/protocol.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

namespace hidtest {
namespace {

using Fault = hidcardsim::Fault;

class Waits : public SimFixture {
  protected:
    // Injects a status report whose counter 0 is n, then waits until the
    // library has stored it.
    void InjectStatus(std::uint16_t n, std::uint16_t analog0 = 0) {
        StatusBlock s{};
        s.counter[0] = n;
        s.analogIn[0] = analog0;
        auto r = hidcard::EncodeStatus(s);
        sim().InjectReport(0, r.data(), r.size());
    }
    void WaitCounter(int value) {
        for (int i = 0; i < 400 && hidcard_get_counter(0, 0) != value; ++i)
            std::this_thread::sleep_for(5ms);
        ASSERT_EQ(hidcard_get_counter(0, 0), value);
    }
};

TEST_F(Waits, RawRingKeepsTheLatest32Reports) {
    OpenQuietCard();
    for (int n = 1; n <= 33; ++n)
        InjectStatus(static_cast<std::uint16_t>(n));
    WaitCounter(33);
    std::uint8_t r[16];
    for (int n = 2; n <= 33; ++n) {
        ASSERT_EQ(hidcard_recv_raw(0, r), 0);
        EXPECT_EQ(hidcard::Get16(r + 6), n) << "the oldest report is dropped first";
    }
    // The ring is empty now: the next report is the next one handed out.
    const std::uint8_t next[16] = {0x09, 0x01};
    sim().InjectReport(0, next, 16);
    ASSERT_EQ(hidcard_recv_raw(0, nullptr), 0); // a null buffer drops it
    InjectStatus(99);
    ASSERT_EQ(hidcard_recv_raw(0, r), 0);
    EXPECT_EQ(Hex(r, 16), "01 00 00 00 00 00 00 63 00 00 00 00 00 00 00 00");
}

TEST_F(Waits, StatusReceiveHandsOutTheLatestStatusOnce) {
    OpenQuietCard();
    EXPECT_EQ(hidcard_poll(0), 0);
    InjectStatus(7);
    InjectStatus(8, 0x0400);
    WaitCounter(8);
    EXPECT_EQ(hidcard_poll(0), 1);
    EXPECT_EQ(hidcard_poll(0), 1); // poll neither waits nor consumes
    StatusBlock s{};
    ASSERT_EQ(hidcard_recv(0, &s), 0);
    EXPECT_EQ(s.type, 1);
    EXPECT_EQ(s.counter[0], 8);
    EXPECT_EQ(s.analogIn[0], 0x0400);          // kept whole here
    EXPECT_EQ(hidcard_get_analog_in(0, 0), 0); // the getter keeps 10 bits
    EXPECT_EQ(hidcard_poll(0), 0);
    InjectStatus(9);
    WaitCounter(9);
    ASSERT_EQ(hidcard_recv(0, nullptr), 0); // null consumes it too
    EXPECT_EQ(hidcard_poll(0), 0);
}

// How long a call may take to end once what it waits for has arrived: far
// under every timeout of the library, generous for a loaded machine.
constexpr auto kPromptly = 2000ms;

TEST_F(Waits, AReportOfUnknownTypeEndsAStatusWaitAtOnce) {
    AddCard(0);
    sim().SetFault(0, Fault::NoStatus, true);
    ASSERT_EQ(hidcard_open(0), 0);
    std::atomic<int> result{1};
    StatusBlock s;
    memset(&s, 0xFF, sizeof s);
    std::thread t([&] { result = hidcard_recv(0, &s); });
    std::this_thread::sleep_for(50ms);
    const std::uint8_t odd[16] = {0x00, 1, 2, 3};
    const long long ms = MillisOf([&] {
        sim().InjectReport(0, odd, 16);
        t.join();
    });
    EXPECT_LT(ms, kPromptly.count()) << "the receive ran into its own timeout";
    EXPECT_EQ(result, 0);
    StatusBlock zero{};
    EXPECT_EQ(memcmp(&s, &zero, sizeof s), 0) << "no status yet: 16 zero bytes";
}

// Reports that are not a query's answer: none may end the query.  The
// other queries' answers (of zeros) come too when answersToo is set.
void InjectStrangers(hidcardsim::SimBus &bus, std::uint8_t answerType, bool answersToo) {
    using namespace hidcard;
    const std::uint8_t types[] = {
        0x00, 0x05, 0x7F, REPORT_STATUS, REPORT_CONFIG1, REPORT_OUTPUT, REPORT_COUNTER_DEBOUNCE};
    for (std::uint8_t type : types) {
        if (type == answerType || (!answersToo && type > REPORT_STATUS))
            continue;
        std::uint8_t r[16] = {type};
        bus.InjectReport(0, r, sizeof r);
    }
}

// True when result still holds its initial 1 a tenth of a second later
// (well inside a query's one second).
bool StillWaiting(const std::atomic<int> &result) {
    for (int i = 0; i < 10 && result == 1; ++i)
        std::this_thread::sleep_for(10ms);
    return result == 1;
}

struct QueryCase {
    const char *what;
    int32_t (*query)(int32_t);
    hidcard::InputReport answer;
    int32_t (*stored)(); // the value the answer carries, as a getter reads it
    int32_t want;
};

TEST_F(Waits, OnlyItsOwnAnswerEndsAQuery) {
    const std::uint16_t debounce[hidcard::kCounters] = {1, 2, 3, 4, 321};
    const QueryCase cases[] = {
        {"config1", hidcard_query_config1, hidcard::EncodeConfig1Answer({.minReportInterval = 77}),
         [] { return hidcard_get_min_report_interval(0); }, 77},
        {"output", hidcard_query_output, hidcard::EncodeOutputAnswer({.pwmOut = {0, 999}}),
         [] { return hidcard_get_pwm_out(0, 1); }, 999},
        {"debounce", hidcard_query_counter_debounce, hidcard::EncodeDebounceAnswer(debounce),
         [] { return hidcard_get_debounce_time(0, 4); }, 321},
    };
    OpenQuietCard();
    sim().SetFault(0, Fault::NoAnswer, true);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sim().ClearReceived(0);
        std::atomic<int> result{1};
        std::thread t([&] { result = c.query(0); });
        ASSERT_TRUE(sim().WaitReceived(0, 1, kPromptly)) << "the query was not sent";
        InjectStrangers(sim(), c.answer[0], true);
        EXPECT_TRUE(StillWaiting(result)) << "a report of another type ended the query";
        sim().InjectReport(0, c.answer.data(), c.answer.size());
        t.join();
        EXPECT_EQ(result, 0) << "the answer did not end the query in time";
        EXPECT_EQ(c.stored(), c.want);
    }
}

// Open returns only once all three answers are stored, whatever arrives
// between them, and stages exactly what the card answered: the first flush
// sends nothing.
TEST_F(Waits, OpenEndsOnlyOnItsThreeAnswers) {
    AddCard(0);
    sim().SetFault(0, Fault::NoStatus, true);
    sim().SetFault(0, Fault::NoAnswer, true);
    const std::uint16_t debounce[hidcard::kCounters] = {9, 8, 7, 6, 5};
    const hidcard::InputReport answers[] = {
        hidcard::EncodeConfig1Answer(
            {.digitalMode = 0x0100, .minReportInterval = 30, .maxReportInterval = 400}),
        hidcard::EncodeOutputAnswer({.digitalOut = 0x24, .pwmOut = {7, 8}}),
        hidcard::EncodeDebounceAnswer(debounce),
    };
    std::atomic<int> result{1};
    std::thread t([&] { result = hidcard_open(0); });
    for (std::size_t i = 0; i < std::size(answers); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(sim().WaitReceived(0, i + 1, kPromptly)) << "query not sent";
        InjectStrangers(sim(), answers[i][0], false);
        EXPECT_TRUE(StillWaiting(result)) << "open went on before its answer";
        sim().InjectReport(0, answers[i].data(), answers[i].size());
    }
    t.join();
    ASSERT_EQ(result, 0) << hidcard_last_error();
    EXPECT_EQ(hidcard_get_digital_mode(0, 4), 1);
    EXPECT_EQ(hidcard_get_max_report_interval(0), 400);
    EXPECT_EQ(hidcard_get_digital_out_all(0), 0x24);
    EXPECT_EQ(hidcard_get_pwm_out(0, 1), 8);
    for (int i = 0; i < hidcard::kCounters; ++i)
        EXPECT_EQ(hidcard_get_debounce_time(0, i), 9 - i);
    sim().SetFault(0, Fault::NoAnswer, false);
    sim().ClearReceived(0);
    EXPECT_EQ(hidcard_flush(0), 0);
    EXPECT_TRUE(Sent(0).empty()) << "open staged values the card never answered";
}

TEST_F(Waits, AStatusDoesNotEndAQueryButTwoWaitersEachGetTheirOwn) {
    OpenQuietCard();
    std::atomic<int> recvResult{1};
    StatusBlock s{};
    std::thread monitor([&] { recvResult = hidcard_recv(0, &s); });
    // Queries run while the status receive waits; each ends on its answer.
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(hidcard_query_output(0), 0) << hidcard_last_error();
        ASSERT_EQ(hidcard_query_counter_debounce(0), 0) << hidcard_last_error();
    }
    EXPECT_EQ(recvResult, 1) << "the answers did not end the status wait";
    InjectStatus(42);
    monitor.join();
    EXPECT_EQ(recvResult, 0);
    EXPECT_EQ(s.counter[0], 42);

    // A status that arrives while a query waits sets statusNew only.
    sim().SetFault(0, Fault::NoAnswer, true);
    std::atomic<int> q{1};
    std::string message;
    std::thread query([&] {
        q = hidcard_query_config1(0);
        message = hidcard_last_error();
    });
    InjectStatus(43);
    WaitCounter(43);
    EXPECT_EQ(q, 1);
    query.join(); // times out
    EXPECT_EQ(q, -1);
    EXPECT_EQ(message, "Timeout waiting for answer of K8055 card number 0");
    EXPECT_EQ(hidcard_poll(0), 1);
    // A timed-out query leaves the card usable.
    sim().SetFault(0, Fault::NoAnswer, false);
    EXPECT_EQ(hidcard_query_config1(0), 0) << hidcard_last_error();
}

TEST_F(Waits, TwoRawReceiversNeverShareAReport) {
    OpenQuietCard();
    std::atomic<int> got{0};
    std::vector<int> seen[2];
    std::vector<std::thread> ts;
    for (int k = 0; k < 2; ++k)
        ts.emplace_back([&, k] {
            std::uint8_t r[16];
            for (;;) {
                ASSERT_EQ(hidcard_recv_raw(0, r), 0) << hidcard_last_error();
                if (r[0] == 0x42)
                    return;
                seen[k].push_back(hidcard::Get16(r + 6));
                ++got;
            }
        });
    for (int n = 1; n <= 20; ++n) {
        InjectStatus(static_cast<std::uint16_t>(n));
        WaitCounter(n);
    }
    for (int i = 0; i < 200 && got < 20; ++i)
        std::this_thread::sleep_for(5ms);
    const std::uint8_t stop[16] = {0x42};
    sim().InjectReport(0, stop, 16);
    sim().InjectReport(0, stop, 16);
    for (auto &t : ts)
        t.join();
    std::vector<int> all(seen[0]);
    all.insert(all.end(), seen[1].begin(), seen[1].end());
    std::sort(all.begin(), all.end());
    std::vector<int> want;
    for (int n = 1; n <= 20; ++n)
        want.push_back(n);
    EXPECT_EQ(all, want);
}

// Each kind of wait, then the card goes away.
struct UnplugCase {
    const char *what;
    int32_t (*wait)();
};

TEST_F(Waits, UnplugWakesEveryKindOfWaitWithTheReadFailure) {
    const UnplugCase cases[] = {
        {"status", [] { return hidcard_recv(0, nullptr); }},
        {"raw",
         [] {
             // Takes what is queued (at most the ring's 32), then waits.
             int32_t r = 0;
             for (int i = 0; i < 64 && r == 0; ++i)
                 r = hidcard_recv_raw(0, nullptr);
             return r;
         }},
        {"query", [] { return hidcard_query_output(0); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        OpenQuietCard();
        sim().SetFault(0, Fault::NoAnswer, true);
        std::atomic<int> result{1};
        std::string message;
        std::thread t([&] {
            result = c.wait();
            message = hidcard_last_error();
        });
        std::this_thread::sleep_for(30ms);
        sim().Unplug(0);
        t.join();
        EXPECT_EQ(result, -1);
        EXPECT_EQ(message, "ReadFile() failed for card 0 - Input/output error");
        // The card stays failed: every call gives the same text.
        EXPECT_EQ(hidcard_poll(0), -1);
        EXPECT_STREQ(hidcard_last_error(), "ReadFile() failed for card 0 - Input/output error");
        EXPECT_EQ(hidcard_get_counter(0, 0), -1);
        EXPECT_STREQ(hidcard_last_error(), "ReadFile() failed for card 0 - Input/output error");
        // A failed card closes cleanly, and opens again once plugged back.
        EXPECT_EQ(hidcard_close(0), 0) << hidcard_last_error();
        sim().SetFault(0, Fault::NoAnswer, false);
        sim().Plug(0);
        ASSERT_EQ(hidcard_open(0), 0) << hidcard_last_error();
        ASSERT_EQ(hidcard_close(0), 0);
    }
}

TEST_F(Waits, AShortReportFailsTheCard) {
    OpenQuietCard();
    const std::uint8_t shortReport[15] = {1};
    sim().InjectReport(0, shortReport, sizeof shortReport);
    EXPECT_EQ(hidcard_recv(0, nullptr), -1);
    EXPECT_STREQ(hidcard_last_error(), "Short read from card 0 - expected 17 but got 16");
    // A long one is caught just as well.
    ASSERT_EQ(hidcard_close(0), 0);
    ASSERT_EQ(hidcard_open(0), 0);
    const std::uint8_t longReport[40] = {1};
    sim().InjectReport(0, longReport, sizeof longReport);
    int32_t r = 0;
    for (int i = 0; i < 64 && r == 0; ++i)
        r = hidcard_recv_raw(0, nullptr);
    EXPECT_EQ(r, -1) << "the long report did not fail the card";
    EXPECT_STREQ(hidcard_last_error(), "Short read from card 0 - expected 17 but got 41");
}

TEST_F(Waits, FailedSendsMarkTheCardWithTheirText) {
    OpenCard(0);
    sim().SetFault(0, Fault::RefuseWrites, true);
    const std::uint8_t report[8] = {3};
    EXPECT_EQ(hidcard_send_raw(0, report), -1);
    EXPECT_STREQ(hidcard_last_error(), "WriteFile() failed for card 0 - Broken pipe");
    EXPECT_EQ(hidcard_get_digital_out(0, 1), -1);
    EXPECT_STREQ(hidcard_last_error(), "WriteFile() failed for card 0 - Broken pipe");
    EXPECT_EQ(hidcard_close(0), 0);
}

TEST_F(Waits, SendsToAStalledCardGiveUp) {
    OpenCard(0);
    sim().SetFault(0, Fault::Stall, true);
    const std::uint8_t report[8] = {3};
    int32_t r = 0;
    for (int i = 0; i < 100000 && r == 0; ++i)
        r = hidcard_send_raw(0, report);
    EXPECT_EQ(r, -1);
    EXPECT_STREQ(hidcard_last_error(), "WriteFile() failed for card 0 - Connection timed out");
    EXPECT_EQ(hidcard_close(0), 0);
}

} // namespace
} // namespace hidtest
