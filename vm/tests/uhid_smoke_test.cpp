// The kernel facts the rest of the in-VM suite stands on: a uhid card gets a
// hidraw node named by its USB identity, reports cross in both directions in
// the sizes the library expects, and unplugging wakes a blocked read.
#include "test_card.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <future>
#include <unistd.h>

namespace vmtest {
namespace {

TEST(UhidSmoke, ReportsCrossAndUnplugWakesARead) {
    TestCard card(2);
    std::string error;
    ASSERT_TRUE(card.Plug(error)) << error;
    int fd = open(card.hidraw().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << card.hidraw() << ": " << strerror(errno);

    hidcard::InputReport in{};
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<std::uint8_t>(0xA0 + i);
    ASSERT_EQ(card.SendReport(in), 0);
    std::uint8_t got[64];
    ASSERT_EQ(read(fd, got, sizeof got), 16) << "hidraw hands out the report without an id";
    EXPECT_EQ(0, memcmp(got, in.data(), 16));

    // A longer report than the descriptor's comes out whole, so a reader can
    // tell its size.  (A shorter one is dropped by the kernel: no hidraw
    // reader ever sees it.)
    std::uint8_t longer[20] = {0x01};
    ASSERT_EQ(card.SendBytes(longer, sizeof longer), 0);
    ASSERT_EQ(read(fd, got, sizeof got), 20);

    const std::uint8_t out[9] = {0, 3, 1, 2, 3, 4, 5, 6, 7};
    ASSERT_EQ(write(fd, out, sizeof out), 9);
    auto report = card.WaitOutput(0);
    ASSERT_TRUE(report);
    EXPECT_EQ(0, memcmp(report->data(), out + 1, 8));

    auto blocked = std::async(std::launch::async, [fd] {
        std::uint8_t buf[64];
        return read(fd, buf, sizeof buf) < 0 ? errno : 0;
    });
    card.Unplug();
    ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready) << "unplug left the read blocked";
    EXPECT_EQ(blocked.get(), EIO);
    EXPECT_EQ(write(fd, out, sizeof out), -1);
    EXPECT_EQ(errno, ENODEV);
    close(fd);
    EXPECT_TRUE(WaitHidrawGone(2));
}

} // namespace
} // namespace vmtest
