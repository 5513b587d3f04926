// Opening and closing cards against the emulator: the settings read back,
// open's failures, prompt close, and no resource left behind.
#include "sim_fixture.h"

#include <array>
#include <atomic>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace hidtest {
namespace {

using Lifecycle = SimFixture;

TEST_F(Lifecycle, OpenReadsTheSettingsBackWithThreeQueries) {
    AddCard(1);
    sim().SetConfig(1, {.pwmMode = 0xF6,
                        .digitalMode = 0xA55A,
                        .minReportInterval = 20,
                        .maxReportInterval = 300});
    sim().SetOutputs(1, {.digitalOut = 0x81, .pwmOut = {512, 16}});
    sim().SetDebounce(1, {3, 4, 5, 6, 7});
    ASSERT_EQ(hidcard_open(1), 0) << hidcard_last_error();
    EXPECT_EQ(Sent(1),
              (std::vector<std::string>{"00 02 00 00 00 00 00 00 00", "00 04 00 00 00 00 00 00 00",
                                        "00 06 00 00 00 00 00 00 00"}));
    EXPECT_EQ(hidcard_get_auto_flush(1), 1);
    EXPECT_EQ(hidcard_get_pwm_mode(1, 0), 2);
    EXPECT_EQ(hidcard_get_pwm_mode(1, 1), 1);
    EXPECT_EQ(hidcard_get_digital_mode(1, 0), 2);
    EXPECT_EQ(hidcard_get_digital_mode(1, 7), 2);
    EXPECT_EQ(hidcard_get_min_report_interval(1), 20);
    EXPECT_EQ(hidcard_get_max_report_interval(1), 300);
    EXPECT_EQ(hidcard_get_digital_out_all(1), 0x81);
    EXPECT_EQ(hidcard_get_pwm_out(1, 0), 512);
    EXPECT_EQ(hidcard_get_pwm_out(1, 1), 16);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(hidcard_get_debounce_time(1, i), 3 + i);
    // Staged values equal the current ones: a flush sends nothing.
    EXPECT_EQ(hidcard_flush(1), 0);
    EXPECT_TRUE(Sent(1).empty());
}

TEST_F(Lifecycle, OpenRefusesOpenAbsentAndUnansweringCards) {
    OpenCard(0);
    EXPECT_EQ(hidcard_open(0), -1);
    EXPECT_STREQ(hidcard_last_error(), "K8055 card number 0 already open");
    EXPECT_EQ(hidcard_get_auto_flush(0), 1); // still working
    EXPECT_EQ(hidcard_open(2), -1);
    EXPECT_STREQ(hidcard_last_error(), "K8055 card number 2 not present");

    // A card that never answers makes open fail within about a second,
    // closed again, so it opens once it answers.
    AddCard(3);
    sim().SetFault(3, hidcardsim::Fault::NoAnswer, true);
    ASSERT_TRUE(sim().WaitConnections(0, 2, 2000ms)); // card 0 stays open
    const int fds = OpenDescriptors(), threads = Threads();
    long long ms = MillisOf([] { EXPECT_EQ(hidcard_open(3), -1); });
    EXPECT_STREQ(hidcard_last_error(), "Timeout waiting for answer of K8055 card number 3");
    EXPECT_LT(ms, 3000);
    // The emulator serves in this process: let it see the connections go.
    EXPECT_TRUE(sim().WaitConnections(3, 0, 2000ms));
    EXPECT_EQ(OpenDescriptors(), fds);
    EXPECT_EQ(Threads(), threads);
    EXPECT_EQ(hidcard_get_auto_flush(3), -1);
    EXPECT_STREQ(hidcard_last_error(), "K8055 card number 3 not open");
    sim().SetFault(3, hidcardsim::Fault::NoAnswer, false);
    EXPECT_EQ(hidcard_open(3), 0) << hidcard_last_error();
}

TEST_F(Lifecycle, ClosingAStaleSocketFailsOpenWithTheSystemText) {
    // A socket nobody listens on any more is still listed.
    std::string stale = dir_ + "/0003:10CF:55F2.0001";
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", stale.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    close(fd);
    EXPECT_EQ(hidcard_card_present(2), 1);
    EXPECT_EQ(hidcard_open(2), -1);
    EXPECT_STREQ(hidcard_last_error(), "Cannot open K8055 card number 2 - Connection refused");
}

TEST_F(Lifecycle, CloseOfASilentCardIsPromptAndWakesEveryWaiter) {
    OpenQuietCard(0);
    sim().SetFault(0, hidcardsim::Fault::NoAnswer, true);
    std::array<int32_t, 3> results{};
    std::array<std::string, 3> messages;
    std::vector<std::thread> waiters;
    waiters.emplace_back([&] {
        results[0] = hidcard_recv(0, nullptr);
        messages[0] = hidcard_last_error();
    });
    waiters.emplace_back([&] {
        uint8_t r[16];
        for (int i = 0; i < 64 && (results[1] = hidcard_recv_raw(0, r)) == 0; ++i) {
        }
        messages[1] = hidcard_last_error();
    });
    waiters.emplace_back([&] {
        results[2] = hidcard_query_output(0); // never answered, 1 s bound
        messages[2] = hidcard_last_error();
    });
    std::this_thread::sleep_for(100ms); // let them block; the result does not depend on it
    long long ms = MillisOf([&] {
        EXPECT_EQ(hidcard_close(0), 0) << hidcard_last_error();
        for (auto &t : waiters)
            t.join();
    });
    // Well under the query's own 1 s: the query's send is not in progress,
    // so close waits for nobody, and every waiter wakes at once.
    EXPECT_LT(ms, 500) << "close or a waiter ran into a timeout";
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(results[i], -1) << i;
        EXPECT_EQ(messages[i], "K8055 card number 0 not open") << i;
    }
}

TEST_F(Lifecycle, ExitClosesEveryOpenCardInOrder) {
    OpenCard(1);
    OpenCard(3);
    EXPECT_EQ(hidcard_exit(), 0);
    EXPECT_EQ(hidcard_init(), 0);
    EXPECT_EQ(hidcard_close(1), -1);
    EXPECT_STREQ(hidcard_last_error(), "K8055 card number 1 not open");
    EXPECT_EQ(hidcard_open(1), 0);
    EXPECT_EQ(hidcard_open(3), 0);
}

TEST_F(Lifecycle, AThousandOpenCloseCyclesLeaveNothingBehind) {
    AddCard(0);
    ASSERT_EQ(hidcard_open(0), 0);
    ASSERT_EQ(hidcard_close(0), 0);
    ASSERT_TRUE(sim().WaitConnections(0, 0, 2000ms));
    const int fds = OpenDescriptors(), threads = Threads();
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(hidcard_open(0), 0) << i << ": " << hidcard_last_error();
        ASSERT_EQ(hidcard_close(0), 0) << i << ": " << hidcard_last_error();
    }
    EXPECT_TRUE(sim().WaitConnections(0, 0, 2000ms));
    EXPECT_EQ(OpenDescriptors(), fds);
    EXPECT_EQ(Threads(), threads);
}

TEST_F(Lifecycle, CloseAndExitAreSafeAgainstCallsInProgress) {
    // Other threads call into the card while it is closed, reopened and the
    // library shut down under them: each call completes or fails with a
    // message, and nothing hangs (TSan checks the sharing).
    AddCard(0);
    std::atomic<bool> stop{false};
    std::atomic<long> calls{0};
    std::vector<std::thread> users;
    for (int k = 0; k < 3; ++k)
        users.emplace_back([&, k] {
            uint8_t raw[16];
            StatusBlock s;
            while (!stop) {
                int32_t r = 0;
                switch ((k + calls) % 5) {
                case 0:
                    r = hidcard_recv(0, &s);
                    break;
                case 1:
                    r = hidcard_recv_raw(0, raw);
                    break;
                case 2:
                    r = hidcard_query_output(0);
                    break;
                case 3:
                    r = hidcard_get_counter(0, 1);
                    break;
                default:
                    r = hidcard_poll(0);
                    break;
                }
                if (r < 0) {
                    EXPECT_NE(std::string(hidcard_last_error()), "");
                }
                ++calls;
            }
        });
    for (int i = 0; i < 100; ++i) {
        if (i % 10 == 9) {
            hidcard_exit();
            hidcard_init();
        }
        if (hidcard_open(0) == 0) {
            EXPECT_EQ(hidcard_close(0), 0) << hidcard_last_error();
        }
    }
    stop = true;
    hidcard_exit();
    for (auto &t : users)
        t.join();
    EXPECT_GT(calls, 0);
}

} // namespace
} // namespace hidtest
