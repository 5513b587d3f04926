// Hotplug notices and hidcard_wait_present against the emulator: cards
// appear and vanish in the sim directory, and the library's watch sees it.
#include "sim_fixture.h"

#include <poll.h>
#include <sys/stat.h>
#include <thread>

namespace hidtest {
namespace {

struct Notice {
    int card;
    unsigned kind;
    bool operator==(const Notice &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Notice &n) {
    return os << "card " << n.card << (n.kind == HIDCARD_ARRIVED ? " arrived" : " left");
}

class Hotplug : public SimFixture {
  protected:
    void TearDown() override {
        hidcard_hotplug_close();
        SimFixture::TearDown();
    }

    // The next notice within timeoutMs, or card -1 when none came.
    Notice Next(int timeoutMs = 2000, HidcardHotplug *out = nullptr) {
        HidcardHotplug n{};
        n.size = sizeof n;
        const int rc = hidcard_hotplug_next(&n, timeoutMs);
        if (rc != 0) {
            EXPECT_EQ(rc, HIDCARD_NO_REPORT) << hidcard_last_error();
            return {-1, 0};
        }
        if (out != nullptr)
            *out = n;
        return {n.card, n.kind};
    }

    std::vector<Notice> Drain() {
        std::vector<Notice> got;
        for (Notice n = Next(0); n.card >= 0; n = Next(0))
            got.push_back(n);
        return got;
    }

    static bool Readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }
};

TEST_F(Hotplug, RegistrationReportsThePresentCardsOnlyWhenAsked) {
    for (int card : {3, 0, 2})
        AddCard(card);
    ASSERT_EQ(hidcard_hotplug_open(0), 0) << hidcard_last_error();
    EXPECT_EQ(Drain(), std::vector<Notice>{});
    ASSERT_EQ(hidcard_hotplug_close(), 0);

    ASSERT_EQ(hidcard_hotplug_open(HIDCARD_HOTPLUG_ENUMERATE), 0) << hidcard_last_error();
    EXPECT_TRUE(Readable(hidcard_hotplug_fd()));
    const std::vector<Notice> want{
        {0, HIDCARD_ARRIVED}, {2, HIDCARD_ARRIVED}, {3, HIDCARD_ARRIVED}};
    EXPECT_EQ(Drain(), want);
    EXPECT_FALSE(Readable(hidcard_hotplug_fd()));
    EXPECT_STREQ(hidcard_last_error(), "No hotplug notice waiting");
}

TEST_F(Hotplug, LiveArrivalsAndDeparturesComeInTheOrderTheyHappened) {
    AddCard(1);
    sim().Unplug(1);
    ASSERT_EQ(hidcard_hotplug_open(HIDCARD_HOTPLUG_ENUMERATE), 0) << hidcard_last_error();
    EXPECT_EQ(Drain(), std::vector<Notice>{});
    const int fd = hidcard_hotplug_fd();
    // Each step is waited for, so the watch sees every one of them.
    const std::vector<std::pair<int, bool>> steps{{2, true},  {0, true},  {1, true},  {0, false},
                                                  {3, true},  {2, false}, {1, false}, {0, true},
                                                  {3, false}, {0, false}};
    std::uint64_t last = 0;
    for (auto [card, plug] : steps) {
        if (plug && !(added_ & (1u << card)))
            AddCard(card);
        else if (plug)
            sim().Plug(card);
        else
            sim().Unplug(card);
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 2000), 1) << "no notice for card " << card;
        HidcardHotplug raw{};
        const Notice n = Next(0, &raw);
        EXPECT_EQ(n, (Notice{card, plug ? HIDCARD_ARRIVED : HIDCARD_LEFT}));
        EXPECT_GE(raw.timestampNs, last);
        EXPECT_EQ(raw.lost, 0u);
        last = raw.timestampNs;
        EXPECT_EQ(hidcard_card_present(card), plug ? 1 : 0);
    }
    EXPECT_EQ(Drain(), std::vector<Notice>{});
}

TEST_F(Hotplug, ADirectoryOthersMayWriteToHoldsNoCard) {
    AddCard(1);
    ASSERT_EQ(hidcard_hotplug_open(HIDCARD_HOTPLUG_ENUMERATE), 0);
    EXPECT_EQ(Next(), (Notice{1, HIDCARD_ARRIVED}));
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
    auto check = [](const Case &c) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.rc, -1);
        EXPECT_STREQ(hidcard_last_error(), c.text);
    };
    check({"fd before open", hidcard_hotplug_fd(), "Hotplug notices not open"});
    check({"next before open", hidcard_hotplug_next(&n, 0), "Hotplug notices not open"});
    check({"close before open", hidcard_hotplug_close(), "Hotplug notices not open"});
    check({"bad flags", hidcard_hotplug_open(6), "Invalid hotplug flags 6"});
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
        text = hidcard_last_error();
    });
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

TEST_F(Hotplug, WaitPresentReturnsWhenTheCardArrives) {
    EXPECT_EQ(hidcard_wait_present(2, 0), 0);
    EXPECT_STREQ(hidcard_last_error(), "K8055 card number 2 not present");
    EXPECT_EQ(hidcard_wait_present(2, 30), 0);
    std::thread plugger([&] {
        std::this_thread::sleep_for(100ms);
        AddCard(2);
    });
    long long ms = 0;
    int rc = 0;
    ms = MillisOf([&] { rc = hidcard_wait_present(2, 5000); });
    plugger.join();
    EXPECT_EQ(rc, 1) << hidcard_last_error();
    EXPECT_LT(ms, 2000);
    // A card of another number does not end the wait.
    EXPECT_EQ(hidcard_wait_present(1, 50), 0);
    EXPECT_EQ(hidcard_open(2), 0) << hidcard_last_error();
}

} // namespace
} // namespace hidtest
