// The emulator's uhid transport on the real kernel: what a hidraw reader
// sees of the card model, and the transport's own faults.
#include "hidcardsim/uhid_transport.h"
#include "test_card.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace vmtest {
namespace {

int OpenNode(const std::string &path) {
    return open(path.c_str(), O_RDWR | O_CLOEXEC);
}

TEST(UhidTransport, OpenAndCloseOfTheNodeAreSeen) {
    hidcardsim::UhidTransport cards;
    cards.AddCard(1);
    const std::string node = FindHidraw(1);
    ASSERT_FALSE(node.empty());
    EXPECT_FALSE(cards.Opened(1));
    int fd = OpenNode(node);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(cards.WaitOpened(1, true, 5s));
    close(fd);
    EXPECT_TRUE(cards.WaitOpened(1, false, 5s));
}

TEST(UhidTransport, TheModelAnswersAWriteThroughTheKernel) {
    hidcardsim::UhidTransport cards;
    cards.AddCard(0);
    cards.SetOutputs(0, {0xC3, {0x1234, 7}});
    int fd = OpenNode(FindHidraw(0));
    ASSERT_GE(fd, 0);
    const std::uint8_t query[9] = {0, hidcard::CMD_QUERY_OUTPUT};
    ASSERT_EQ(write(fd, query, sizeof query), 9);
    std::uint8_t in[64];
    bool answered = false;
    for (int i = 0; i < 100 && !answered; ++i) {
        ASSERT_EQ(read(fd, in, sizeof in), 16) << strerror(errno);
        answered = in[0] == hidcard::REPORT_OUTPUT;
    }
    ASSERT_TRUE(answered);
    EXPECT_EQ(in[2], 0xC3);
    EXPECT_EQ(hidcard::Get16(in + 4), 0x1234);
    close(fd);
}

TEST(UhidTransport, DisconnectAfterUnplugsBehindTheLastReport) {
    hidcardsim::UhidTransport cards;
    cards.AddCard(0);
    // Blocking reads: the card sends a status every 10 ms.
    int fd = OpenNode(FindHidraw(0));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(cards.WaitOpened(0, true, 5s));
    cards.DisconnectAfter(0, 3);
    std::uint8_t in[64];
    int reports = 0;
    while (read(fd, in, sizeof in) == 16)
        ++reports;
    EXPECT_EQ(errno, EIO);
    // Reports already queued for this reader may come first: at least the 3.
    EXPECT_GE(reports, 3);
    EXPECT_FALSE(cards.Plugged(0));
    close(fd);

    cards.Plug(0);
    EXPECT_FALSE(FindHidraw(0).empty()) << "no node after plugging back";
}

} // namespace
} // namespace vmtest
