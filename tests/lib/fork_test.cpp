// A child made by fork() while the parent has a card open: whatever the
// child does with the library, the parent's card goes on working, and no
// call in the child waits for a thread or a lock of its parent's.
#include "sim_fixture.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace hidtest {
namespace {

using Fault = hidcardsim::Fault;

// The child's own checks: the number of the first one that failed is its
// exit status (0: all held).  Only library calls run there, no test macros.
using ChildSteps = std::function<int()>;

int Check(bool held, int step) {
    return held ? 0 : step;
}

bool NotOpen(int32_t result, int card) {
    return result == -1 && std::string(hidcard_last_error()) ==
                               "K8055 card number " + std::to_string(card) + " not open";
}

// Forks, runs steps in the child and waits for it within a bound of
// centiseconds; the child's exit status, or -1 when it hung (it is killed
// then) or crashed.
int RunChild(const ChildSteps &steps, int bound = 500) {
    const pid_t pid = fork();
    if (pid == 0)
        _exit(steps());
    if (pid < 0)
        return -1;
    int status = 0;
    for (int i = 0; i < bound; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(10ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "the child hung";
    return -1;
}

class Fork : public SimFixture {
  protected:
    // The parent's card 0 works as before: a query, a send and a receive.
    void ExpectParentsCardWorks() {
        EXPECT_EQ(hidcard_query_config1(0), 0) << hidcard_last_error();
        const std::uint8_t report[8] = {hidcard::CMD_SET_OUTPUT, 0xFF, 0x5A};
        EXPECT_EQ(hidcard_send_raw(0, report), 0) << hidcard_last_error();
        EXPECT_TRUE(sim().WaitReceived(0, 2, 2000ms)) << "the send never reached the card";
        EXPECT_EQ(sim().Outputs(0).digitalOut, 0x5A);
        EXPECT_EQ(hidcard_recv(0, nullptr), 0) << hidcard_last_error();
        EXPECT_EQ(hidcard_close(0), 0) << hidcard_last_error();
    }
};

// In the child, the parent's card counts as not open; close and exit only
// release the child's copies of its descriptors.
TEST_F(Fork, AChildNeverDisturbsItsParentsCard) {
    const struct {
        const char *what;
        ChildSteps steps;
    } cases[] = {
        {"close",
         [] { return Check(hidcard_close(0) == 0, 1) ?: Check(NotOpen(hidcard_close(0), 0), 2); }},
        {"exit",
         [] { return Check(hidcard_exit() == 0, 1) ?: Check(NotOpen(hidcard_close(0), 0), 2); }},
        {"calls",
         [] {
             const std::uint8_t report[8] = {hidcard::CMD_SET_OUTPUT};
             return Check(NotOpen(hidcard_get_auto_flush(0), 0), 1)
                        ?: Check(NotOpen(hidcard_send_raw(0, report), 0), 2)
                        ?: Check(NotOpen(hidcard_recv(0, nullptr), 0), 3)
                        ?: Check(NotOpen(hidcard_set_digital_out(0, 1, 1), 0), 4)
                        ?: Check(hidcard_exit() == 0, 5);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        OpenCard(0);
        EXPECT_EQ(RunChild(c.steps), 0) << "a check in the child failed";
        ExpectParentsCardWorks();
        sim().ClearReceived(0);
    }
}

// Forked while other threads are inside calls (waiting on a card, opening
// one): the child's calls neither wait for those threads nor for the locks
// they held.
TEST_F(Fork, AChildForkedDuringCallsOfOtherThreadsNeverHangs) {
    OpenCard(0);
    sim().SetFault(0, Fault::NoStatus, true);
    AddCard(1);
    sim().SetFault(1, Fault::NoAnswer, true);
    std::atomic<int> waiting{0};
    std::thread receive([&] {
        ++waiting;
        hidcard_recv(0, nullptr); // ends with the close below
    });
    std::thread open([&] {
        ++waiting;
        EXPECT_EQ(hidcard_open(1), -1); // unanswered: times out
    });
    ASSERT_TRUE(sim().WaitReceived(1, 1, 2000ms)) << "open never sent its query";
    for (int i = 0; i < 200 && waiting < 2; ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(waiting, 2) << "the threads never started";
    std::this_thread::sleep_for(20ms); // the receive is asleep by now
    EXPECT_EQ(RunChild([] {
                  return Check(hidcard_close(1) == 0, 1) ?: Check(hidcard_close(0) == 0, 2)
                                                                ?: Check(hidcard_exit() == 0, 3);
              }),
              0);
    open.join();
    EXPECT_EQ(hidcard_close(0), 0) << hidcard_last_error();
    receive.join();
}

// Forks while the reader stores a flood of reports and another thread calls
// on the card, so some forks come while a lock is held: no child may hang.
TEST_F(Fork, ForksBesideABusyCardNeverHang) {
    OpenCard(0);
    sim().SetFault(0, Fault::Flood, true);
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop) {
            hidcard_recv_raw(0, nullptr);
            hidcard_get_counter(0, 0);
        }
    });
    int hung = 0, failed = 0;
    for (int i = 0; i < 300; ++i) {
        const int status = RunChild(
            [] {
                return Check(NotOpen(hidcard_get_counter(0, 0), 0), 1)
                       ?: Check(hidcard_close(0) == 0, 2) ?: Check(hidcard_exit() == 0, 3);
            },
            100); // 1 s: a child that has not ended by then has hung
        hung += status == -1;
        failed += status > 0;
    }
    stop = true;
    busy.join();
    EXPECT_EQ(hung, 0) << "children that hung or crashed";
    EXPECT_EQ(failed, 0) << "children whose calls failed";
    sim().SetFault(0, Fault::Flood, false);
    ExpectParentsCardWorks();
}

} // namespace
} // namespace hidtest
