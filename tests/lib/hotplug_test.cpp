// Hotplug notices and hidcard_wait_present against the emulator: cards
// appear and vanish in the sim directory, and the library's watch sees it.
#include "hotplug_checks.h"
#include "sim_fixture.h"

#include <poll.h>
#include <sys/stat.h>
#include <thread>

namespace hidtest {
namespace {

using hotplugcheck::Drain;
using hotplugcheck::Next;
using hotplugcheck::Notice;

// Opens the library's hotplug notices, changes the simulated bus or its directory, and checks
// which notices come out and how calls fail or end. There is one notice stream at a time, so a
// second open fails until the first is closed by hotplug close or by library exit. The last two
// tests wrap the bus in Cards and run the shared checks on it.
class Hotplug : public SimFixture {
  protected:
    void TearDown() override {
        // Ends notices that a failed assertion left open, before the base fixture tears down. The
        // result is ignored, since the call returns -1 when none are open.
        hidcard_hotplug_close();
        SimFixture::TearDown();
    }

    static bool Readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }
};

TEST_F(Hotplug, ADirectoryOthersMayWriteToHoldsNoCard) {
    AddCard(1);
    ASSERT_EQ(hidcard_hotplug_open(HIDCARD_HOTPLUG_ENUMERATE), 0);
    EXPECT_EQ(Next(), (Notice{1, HIDCARD_ARRIVED}));
    // Only the directory's mode changes and the card stays in it, yet it is reported as left. Each
    // notice is taken before the next chmod, so the watch has seen one state before the other
    // replaces it.
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    EXPECT_EQ(Next(), (Notice{1, HIDCARD_LEFT}));
    ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
    EXPECT_EQ(Next(), (Notice{1, HIDCARD_ARRIVED}));
}

TEST_F(Hotplug, MisuseFailsWithItsText) {
    HidcardHotplug n{};
    n.size = sizeof n;
    struct Case {
        const char *what;
        int rc;
        const char *text;
    };
    // The library call runs while its Case is being built, so the last error read here is the one
    // that call set.
    auto check = [](const Case &c) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.rc, -1);
        EXPECT_STREQ(hidcard_last_error(), c.text);
    };
    check({"fd before open", hidcard_hotplug_fd(), "Hotplug notices not open"});
    check({"next before open", hidcard_hotplug_next(&n, 0), "Hotplug notices not open"});
    check({"close before open", hidcard_hotplug_close(), "Hotplug notices not open"});
    check({"bad flags", hidcard_hotplug_open(6), "Invalid hotplug flags 6"});
    // This succeeds only if the refused flags above opened nothing.
    ASSERT_EQ(hidcard_hotplug_open(0), 0);
    check({"second open", hidcard_hotplug_open(0), "Hotplug notices already open"});
    check({"null record", hidcard_hotplug_next(nullptr, 0), "Invalid hotplug record (NULL)"});
    HidcardHotplug small = n;
    small.size = 4;
    check({"small record", hidcard_hotplug_next(&small, 0),
           "Invalid hotplug record size 4 (at least 24)"});
    check({"negative timeout", hidcard_hotplug_next(&n, -1), "Invalid timeout -1"});
    check({"wait: card 4", hidcard_wait_present(4, 0), "Invalid K8055 card number 4"});
    check({"wait: timeout", hidcard_wait_present(0, -5), "Invalid timeout -5"});
}

TEST_F(Hotplug, CloseEndsAWaitingNextAndLeavesNoThreadOrDescriptor) {
    const int threads = Threads(), fds = OpenDescriptors();
    ASSERT_EQ(hidcard_hotplug_open(0), 0);
    EXPECT_EQ(Threads(), threads + 1);
    int rc = 0;
    std::string text;
    std::thread waiter([&] {
        HidcardHotplug n{};
        n.size = sizeof n;
        rc = hidcard_hotplug_next(&n, 10000);
        // Copied inside the waiter because the last error is kept per thread; the main thread
        // could not read it.
        text = hidcard_last_error();
    });
    // Gives the waiter time to block. If it started after the close, it would fail with the same
    // text and the test would pass without any wait having been ended.
    std::this_thread::sleep_for(50ms);
    const long long ms = MillisOf([] { EXPECT_EQ(hidcard_hotplug_close(), 0); });
    waiter.join();
    EXPECT_LT(ms, 1000);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(text, "Hotplug notices not open");
    EXPECT_EQ(Threads(), threads);
    EXPECT_EQ(OpenDescriptors(), fds);
    // hidcard_exit ends open notices too.
    ASSERT_EQ(hidcard_hotplug_open(0), 0);
    hidcard_exit();
    EXPECT_EQ(hidcard_hotplug_fd(), -1);
    EXPECT_EQ(Threads(), threads);
    EXPECT_EQ(OpenDescriptors(), fds);
}

TEST_F(Hotplug, NoticesForCardsInAnyOrder) {
    // Cards starts with no card marked as added and adds each one at its first plug, so this test
    // must not add any itself.
    hotplugcheck::Cards<hidcardsim::SimBus> cards(sim());
    hotplugcheck::NoticesInAnyOrder(cards);
}

TEST_F(Hotplug, WaitPresentReturnsWhenTheCardArrives) {
    hotplugcheck::Cards<hidcardsim::SimBus> cards(sim());
    hotplugcheck::WaitPresent(cards);
}

} // namespace
} // namespace hidtest
