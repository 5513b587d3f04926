// The library over the hidraw bus against cards that the kernel really
// holds: uhid devices served by the emulator's card model in this process.
// No HIDCARD_SIM_DIR: discovery reads the real sysfs.
#include "hidcard/hidcard.h"
#include "hidcardsim/uhid_transport.h"
#include "library_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace vmtest {
namespace {

using Bytes = std::vector<std::uint8_t>;
using hidcardsim::Fault;

// One write as the card receives it: report id 0, then the 8 bytes.
Bytes Wire(const std::array<std::uint8_t, 8> &report) {
    Bytes b(1 + report.size(), 0);
    std::copy(report.begin(), report.end(), b.begin() + 1);
    return b;
}

// The result of a call on another thread and that thread's error text.
struct Outcome {
    int result;
    std::string error;
};

class Library : public UhidLibrary {
  protected:
    void Open() {
        ASSERT_EQ(hidcard_open(0), 0) << hidcard_last_error();
        cards.ClearReceived(0);
    }
};

TEST_F(Library, DiscoveryFollowsTheKernelsDevices) {
    cards.AddCard(2);
    ASSERT_FALSE(FindHidraw(2).empty());
    EXPECT_EQ(hidcard_card_present(0), 1);
    EXPECT_EQ(hidcard_card_present(1), 0);
    EXPECT_EQ(hidcard_card_present(2), 1);
    cards.Unplug(2);
    ASSERT_TRUE(WaitHidrawGone(2));
    EXPECT_EQ(hidcard_card_present(2), 0);
    EXPECT_EQ(hidcard_open(2), -1);
    EXPECT_STREQ(hidcard_last_error(), "K8055 card number 2 not present");
    cards.Plug(2);
    ASSERT_FALSE(FindHidraw(2).empty());
    EXPECT_EQ(hidcard_open(2), 0) << hidcard_last_error();
}

TEST_F(Library, OpenAndTheQueriesReadTheCardBack) {
    cards.SetConfig(0, {0x36, 0xA5C3, 25, 700});
    cards.SetOutputs(0, {0x5A, {512, 16}});
    cards.SetDebounce(0, {3, 4, 5, 6, 7});
    ASSERT_EQ(hidcard_open(0), 0) << hidcard_last_error();
    EXPECT_EQ(hidcard_get_digital_out_all(0), 0x5A);
    EXPECT_EQ(hidcard_get_pwm_out(0, 0), 512);
    EXPECT_EQ(hidcard_get_pwm_out(0, 1), 16);
    EXPECT_EQ(hidcard_get_digital_mode(0, 0), 3);
    EXPECT_EQ(hidcard_get_pwm_mode(0, 1), 1);
    EXPECT_EQ(hidcard_get_min_report_interval(0), 25);
    EXPECT_EQ(hidcard_get_max_report_interval(0), 700);
    EXPECT_EQ(hidcard_get_debounce_time(0, 4), 7);

    // Changed behind the library's back: each query fetches its own part.
    cards.SetConfig(0, {0, 0, 11, 111});
    cards.SetOutputs(0, {0x81, {1, 2}});
    cards.SetDebounce(0, {9, 9, 9, 9, 42});
    ASSERT_EQ(hidcard_query_config1(0), 0) << hidcard_last_error();
    EXPECT_EQ(hidcard_get_max_report_interval(0), 111);
    EXPECT_EQ(hidcard_get_digital_out_all(0), 0x5A);
    ASSERT_EQ(hidcard_query_output(0), 0) << hidcard_last_error();
    EXPECT_EQ(hidcard_get_digital_out_all(0), 0x81);
    EXPECT_EQ(hidcard_get_pwm_out(0, 1), 2);
    ASSERT_EQ(hidcard_query_counter_debounce(0), 0) << hidcard_last_error();
    EXPECT_EQ(hidcard_get_debounce_time(0, 4), 42);
}

TEST_F(Library, StatusAndRawReportsArriveAsTheCardSentThem) {
    cards.SetDigitalInputs(0, 0x15);
    cards.SetAnalog(0, 0, 300);
    cards.SetAnalog(0, 1, 1023);
    cards.Pulse(0, 2, 256);
    ASSERT_NO_FATAL_FAILURE(Open());
    StatusBlock s{};
    bool seen = false;
    for (int i = 0; i < 50 && !seen; ++i) {
        ASSERT_EQ(hidcard_recv(0, &s), 0) << hidcard_last_error();
        seen = s.digitalIn == 0x15 && s.counter[2] == 256;
    }
    ASSERT_TRUE(seen) << "no status with the inputs set";
    EXPECT_EQ(s.type, 1);
    EXPECT_EQ(s.analogIn[0], 300);
    EXPECT_EQ(s.analogIn[1], 1023);
    EXPECT_EQ(hidcard_get_digital_in(0, 2), 1);
    EXPECT_EQ(hidcard_get_counter(0, 2), 256);

    // A report of a type the library does not know comes out byte for byte.
    const std::uint8_t odd[16] = {0x7E, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xFF};
    cards.InjectReport(0, odd, sizeof odd);
    std::uint8_t raw[16];
    bool found = false;
    for (int i = 0; i < 200 && !found; ++i) {
        ASSERT_EQ(hidcard_recv_raw(0, raw), 0) << hidcard_last_error();
        found = raw[0] == 0x7E;
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(0, memcmp(raw, odd, 16));
}

// The kernel drops a report shorter than the descriptor's 16 bytes but
// delivers a longer one whole: the library must see its true size.
TEST_F(Library, AReportOfTheWrongSizeFailsTheCard) {
    ASSERT_NO_FATAL_FAILURE(Open());
    cards.SetFault(0, Fault::NoStatus, true);
    const std::uint8_t longer[20] = {hidcard::REPORT_STATUS, 0x1F};
    cards.InjectReport(0, longer, sizeof longer);
    int r = 0;
    for (int i = 0; i < 64 && r == 0; ++i)
        r = hidcard_recv_raw(0, nullptr);
    EXPECT_EQ(r, -1) << "the long report did not fail the card";
    EXPECT_STREQ(hidcard_last_error(), "Short read from card 0 - expected 17 but got 21");
    EXPECT_EQ(hidcard_get_digital_in_all(0), -1) << "the failed card still answered";
}

// Each setter on a freshly opened card (auto-flush on, power-on settings)
// and the writes that reach the card through the kernel, in order.
struct SetterCase {
    const char *name;
    std::function<int()> call;
    std::vector<Bytes> wire;
};

class Setters : public Library, public ::testing::WithParamInterface<SetterCase> {};

TEST_P(Setters, ReportsReachTheCard) {
    const SetterCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_EQ(c.call(), 0) << hidcard_last_error();
    ASSERT_TRUE(cards.WaitReceived(0, c.wire.size(), 5s))
        << "the card got " << cards.Received(0).size() << " of " << c.wire.size() << " reports";
    EXPECT_EQ(cards.Received(0), c.wire);
}

const Bytes kEmptyOutput = Wire({3, 0, 0, 0, 0, 0, 0, 0});

INSTANTIATE_TEST_SUITE_P(
    Hidraw, Setters,
    ::testing::Values(
        SetterCase{"digital_out", [] { return hidcard_set_digital_out(0, 3, 1); },
                   {Wire({3, 0x08, 0x08, 0, 0, 0, 0, 0})}},
        SetterCase{"digital_out_all", [] { return hidcard_set_digital_out_all(0, 0x0F, 0xFF); },
                   {Wire({3, 0x0F, 0x0F, 0, 0, 0, 0, 0})}},
        SetterCase{"pwm_out", [] { return hidcard_set_pwm_out(0, 1, 1023); },
                   {Wire({3, 0, 0, 2, 0, 0, 0x03, 0xFF})}},
        SetterCase{"output", [] { return hidcard_set_output(0, 0x21, 0x21, 2, 5, 1023); },
                   {Wire({3, 0x21, 0x21, 2, 0, 0, 0x03, 0xFF})}},
        SetterCase{"digital_mode", [] { return hidcard_set_digital_mode(0, 2, 3); },
                   {Wire({1, 0, 0x00, 0x30, 0, 10, 0, 100})}},
        SetterCase{"pwm_mode", [] { return hidcard_set_pwm_mode(0, 1, 2); },
                   {Wire({1, 0x08, 0, 0, 0, 10, 0, 100})}},
        SetterCase{"min_report_interval", [] { return hidcard_set_min_report_interval(0, 20); },
                   {Wire({1, 0, 0, 0, 0, 20, 0, 100})}},
        SetterCase{"max_report_interval",
                   [] { return hidcard_set_max_report_interval(0, 500); },
                   {Wire({1, 0, 0, 0, 0, 10, 0x01, 0xF4})}},
        SetterCase{"counter", [] { return hidcard_set_counter(0, 4, 100); },
                   {Wire({5, 0x14, 0, 100, 0, 0, 0, 0})}},
        SetterCase{"debounce_time", [] { return hidcard_set_debounce_time(0, 4, 7); },
                   {Wire({5, 0x24, 0, 0, 0, 7, 0, 0})}},
        SetterCase{"batch_on_flush",
                   [] {
                       return hidcard_set_auto_flush(0, 0) < 0 ||
                                      hidcard_set_digital_out(0, 0, 1) ||
                                      hidcard_set_digital_out(0, 5, 1) ||
                                      hidcard_set_pwm_out(0, 0, 7)
                                  ? -1
                                  : hidcard_flush(0);
                   },
                   {Wire({3, 0x21, 0x21, 1, 0, 7, 0, 0})}},
        SetterCase{"send_raw",
                   [] {
                       const std::uint8_t r[8] = {0x41, 0xFF, 0, 1, 2, 3, 4, 5};
                       return hidcard_send_raw(0, r);
                   },
                   {Wire({0x41, 0xFF, 0, 1, 2, 3, 4, 5})}},
        SetterCase{"reset",
                   [] { return hidcard_reset(0); },
                   {Wire({1, 0, 0, 0, 0, 10, 0, 100}), Wire({3, 0xFF, 0, 3, 0, 0, 0, 0}),
                    kEmptyOutput, Wire({5, 0x10, 0, 0, 0, 0, 0, 0}),
                    Wire({5, 0x11, 0, 0, 0, 0, 0, 0}), Wire({5, 0x12, 0, 0, 0, 0, 0, 0}),
                    Wire({5, 0x13, 0, 0, 0, 0, 0, 0}), Wire({5, 0x14, 0, 0, 0, 0, 0, 0}),
                    kEmptyOutput, kEmptyOutput}}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(Library, CloseWakesABlockedReceiveAtOnce) {
    ASSERT_NO_FATAL_FAILURE(Open());
    cards.SetFault(0, Fault::NoStatus, true);
    StatusBlock s;
    for (int i = 0; i < 50 && hidcard_poll(0) == 1; ++i)
        ASSERT_EQ(hidcard_recv(0, &s), 0);
    auto waiting = std::async(std::launch::async, [] {
        int r = hidcard_recv(0, nullptr);
        return Outcome{r, hidcard_last_error()};
    });
    ASSERT_EQ(waiting.wait_for(200ms), std::future_status::timeout) << "recv did not wait";
    auto closing = std::async(std::launch::async, [] { return hidcard_close(0); });
    // Well inside the 10 s a receive waits on a silent card.
    ASSERT_EQ(closing.wait_for(3s), std::future_status::ready) << "close hung on the reader";
    ASSERT_EQ(waiting.wait_for(3s), std::future_status::ready) << "close left recv waiting";
    const Outcome got = waiting.get();
    EXPECT_EQ(got.result, -1);
    EXPECT_EQ(got.error, "K8055 card number 0 not open");
    EXPECT_EQ(closing.get(), 0) << hidcard_last_error();
    EXPECT_EQ(cards.WaitOpened(0, false, 5s), true) << "the hidraw node is still open";
}

// Unplugging the card while a call waits on it: the call fails at once with
// the read error, not with a time-out, and so does every later call.
struct WaitCase {
    const char *name;
    std::function<int()> wait; // the call, on a thread of its own
    Fault silence;             // what keeps the call waiting
};

class UnplugWhileWaiting : public Library, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(UnplugWhileWaiting, FailsWithTheReadError) {
    const WaitCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Open());
    cards.SetFault(0, Fault::NoStatus, true);
    cards.SetFault(0, c.silence, true);
    // Empty what open left queued, so that the call really waits.
    for (int i = 0; i < 50 && hidcard_poll(0) == 1; ++i)
        ASSERT_EQ(hidcard_recv(0, nullptr), 0);
    const std::size_t before = cards.Received(0).size();
    auto waiting = std::async(std::launch::async, [&c] {
        int r = c.wait();
        return Outcome{r, hidcard_last_error()};
    });
    if (c.silence == Fault::NoAnswer)
        ASSERT_TRUE(cards.WaitReceived(0, before + 1, 2s)) << "the query never reached the card";
    else
        ASSERT_EQ(waiting.wait_for(200ms), std::future_status::timeout) << "the call did not wait";
    cards.Unplug(0);
    ASSERT_EQ(waiting.wait_for(3s), std::future_status::ready) << "unplug left the call waiting";
    const Outcome got = waiting.get();
    EXPECT_EQ(got.result, -1);
    EXPECT_EQ(got.error, "ReadFile() failed for card 0 - Input/output error");
    EXPECT_EQ(hidcard_poll(0), -1);
    EXPECT_STREQ(hidcard_last_error(), "ReadFile() failed for card 0 - Input/output error");
    EXPECT_EQ(hidcard_close(0), 0) << hidcard_last_error();
}

INSTANTIATE_TEST_SUITE_P(
    Hidraw, UnplugWhileWaiting,
    ::testing::Values(WaitCase{"recv", [] { return hidcard_recv(0, nullptr); }, Fault::NoStatus},
                      // Takes what open left queued first, then waits.
                      WaitCase{"recv_raw",
                               [] {
                                   int r = 0;
                                   for (int i = 0; i < 64 && r == 0; ++i)
                                       r = hidcard_recv_raw(0, nullptr);
                                   return r;
                               },
                               Fault::NoStatus},
                      WaitCase{"query", [] { return hidcard_query_output(0); }, Fault::NoAnswer}),
    [](const auto &p) { return std::string(p.param.name); });

// A close right after a flood of reports, on a card that then falls
// silent: the reader may be reading back to back when the reports stop, and
// close must still end at once, not wait for the card's next report.
TEST_F(Library, CloseAfterAFloodOfASilentCardIsPrompt) {
    ASSERT_NO_FATAL_FAILURE(Open());
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        cards.SetFault(0, Fault::Flood, true);
        const std::size_t sent = cards.InputReportsSent(0);
        ASSERT_TRUE(cards.WaitInputReportsSent(0, sent + 500, 5s)) << "no flood";
        cards.SetFault(0, Fault::NoStatus, true);
        auto closing = std::async(std::launch::async, [] { return hidcard_close(0); });
        // Well inside the 10 s a receive would wait on the silent card.
        const bool prompt = closing.wait_for(2s) == std::future_status::ready;
        cards.SetFault(0, Fault::Flood, false);
        cards.SetFault(0, Fault::NoStatus, false); // a report frees a close that waits for one
        ASSERT_TRUE(prompt) << "close waited for the card's next report";
        EXPECT_EQ(closing.get(), 0) << hidcard_last_error();
        ASSERT_NO_FATAL_FAILURE(Open());
    }
}

// The child's calls after a fork, each made whatever the one before gave:
// the number of the first that failed is its exit status.  Only library
// calls run in the child.
int ChildOfTheCard() {
    int failed = 0;
    auto check = [&failed](bool held, int step) {
        if (!held && failed == 0)
            failed = step;
    };
    check(hidcard_get_auto_flush(0) == -1 &&
              std::string(hidcard_last_error()) == "K8055 card number 0 not open",
          1);
    check(hidcard_close(0) == 0, 2);
    check(hidcard_exit() == 0, 3);
    return failed;
}

// Forks, runs ChildOfTheCard in the child and waits for it within 5 s: its
// exit status, or -1 when it hung (then it is killed) or crashed.
int ForkChild() {
    const pid_t pid = fork();
    if (pid == 0)
        _exit(ChildOfTheCard());
    int status = 0;
    for (int i = 0; i < 500 && pid > 0; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(10ms);
    }
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    return -1;
}

// A child made by fork() closes the card and leaves the library (also
// while another thread of the parent waits on the card at the fork): the
// parent's reader goes on, and so does every call of the parent's.
TEST_F(Library, AForkedChildNeverDisturbsItsParentsCard) {
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_EQ(ForkChild(), 0) << "the child's calls failed or hung";
    // Forked again while a receive of the parent's waits on the silent card.
    cards.SetFault(0, Fault::NoStatus, true);
    for (int i = 0; i < 50 && hidcard_poll(0) == 1; ++i)
        ASSERT_EQ(hidcard_recv(0, nullptr), 0);
    auto waiting = std::async(std::launch::async, [] {
        int r = hidcard_recv(0, nullptr);
        return Outcome{r, hidcard_last_error()};
    });
    ASSERT_EQ(waiting.wait_for(200ms), std::future_status::timeout) << "recv did not wait";
    EXPECT_EQ(ForkChild(), 0) << "the child's calls failed or hung";
    cards.SetFault(0, Fault::NoStatus, false);
    ASSERT_EQ(waiting.wait_for(3s), std::future_status::ready) << "the parent's receive hung";
    const Outcome got = waiting.get();
    EXPECT_EQ(got.result, 0) << got.error;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(hidcard_recv(0, nullptr), 0)
            << "the parent's reader stopped: " << hidcard_last_error();
    EXPECT_EQ(hidcard_query_config1(0), 0) << hidcard_last_error();
    EXPECT_EQ(hidcard_set_digital_out(0, 1, 1), 0) << hidcard_last_error();
    ASSERT_TRUE(cards.WaitReceived(0, 2, 5s));
    EXPECT_EQ(hidcard_close(0), 0) << hidcard_last_error();
}

TEST_F(Library, SendAfterUnplugFailsAndMarksTheCard) {
    ASSERT_NO_FATAL_FAILURE(Open());
    cards.Unplug(0);
    ASSERT_TRUE(WaitHidrawGone(0));
    const std::uint8_t r[8] = {3, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(hidcard_send_raw(0, r), -1);
    // Whichever noticed first, the reader (EIO) or the write (ENODEV).
    const std::string first = hidcard_last_error();
    EXPECT_TRUE(first == "ReadFile() failed for card 0 - Input/output error" ||
                first == "WriteFile() failed for card 0 - No such device")
        << first;
    EXPECT_EQ(hidcard_set_digital_out(0, 1, 1), -1);
    EXPECT_EQ(hidcard_close(0), 0) << hidcard_last_error();
    EXPECT_EQ(hidcard_open(0), -1);
    EXPECT_STREQ(hidcard_last_error(), "K8055 card number 0 not present");
}

} // namespace
} // namespace vmtest
