/*
 * Checks the uhid events a UhidDevice writes and reads, with no real uhid node. The fixture gives
 * the device one end of a socket pair and plays the kernel on the other: Take fetches what the
 * device wrote, Give queues an event for ReadEvent. Take does not wait, so the device call under
 * test has to come before it. The last test uses no fixture and checks how UhidTransport fails
 * when its node cannot be opened.
 */
#include "hidcardsim/uhid_device.h"
#include "hidcardsim/uhid_transport.h"

#include <gtest/gtest.h>
#include <linux/uhid.h>

#include <cstring>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace hidcardsim {
namespace {

// A device whose "kernel" is the other end of a packet socket pair: each
// write() of the device is one packet, as each is one event for uhid.
class FakeKernel : public ::testing::Test {
  protected:
    void SetUp() override {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
        dev.Adopt(sv[0]);
        kernel = sv[1];
    }
    void TearDown() override {
        dev.Close();
        // After the test that closes this end itself, the value is -1 and this close only fails
        // with EBADF.
        close(kernel);
    }
    // The next event the device wrote, and its length.
    std::size_t Take(uhid_event &ev) {
        // A packet may be shorter than the struct; clearing first keeps an earlier event's bytes
        // from passing for this one's.
        std::memset(&ev, 0, sizeof ev);
        // With nothing queued this fails at once and Take returns 0, which the tests use as proof
        // that the device wrote nothing.
        ssize_t n = recv(kernel, &ev, sizeof ev, MSG_DONTWAIT);
        return n < 0 ? 0 : static_cast<std::size_t>(n);
    }
    void Give(const uhid_event &ev) {
        ASSERT_EQ(send(kernel, &ev, sizeof ev, 0), static_cast<ssize_t>(sizeof ev));
    }

    UhidDevice dev;
    int kernel = -1;
};

TEST_F(FakeKernel, PlugCreatesTheCardsUsbIdentityAndUnplugDestroysIt) {
    std::string error;
    ASSERT_TRUE(dev.Plug(3, error)) << error;
    uhid_event ev;
    ASSERT_GT(Take(ev), sizeof ev.u.create2.rd_data);
    EXPECT_EQ(ev.type, UHID_CREATE2);
    EXPECT_EQ(ev.u.create2.bus, 0x03);
    EXPECT_EQ(ev.u.create2.vendor, 0x10CFu);
    // The card number is added to the product id: 0x55F0 + 3 = 0x55F3.
    EXPECT_EQ(ev.u.create2.product, 0x55F3u);
    ASSERT_EQ(ev.u.create2.rd_size, kCardReportDescriptor.size());
    EXPECT_EQ(0, std::memcmp(ev.u.create2.rd_data, kCardReportDescriptor.data(),
                             kCardReportDescriptor.size()));
    EXPECT_TRUE(dev.plugged());

    // Plugging again replaces the device: destroy first, then create.
    ASSERT_TRUE(dev.Plug(3, error)) << error;
    ASSERT_GT(Take(ev), 0u);
    EXPECT_EQ(ev.type, UHID_DESTROY);
    ASSERT_GT(Take(ev), 0u);
    EXPECT_EQ(ev.type, UHID_CREATE2);

    dev.Unplug();
    ASSERT_GT(Take(ev), 0u);
    EXPECT_EQ(ev.type, UHID_DESTROY);
    EXPECT_FALSE(dev.plugged());
    dev.Unplug(); // nothing left to destroy
    EXPECT_EQ(Take(ev), 0u);
}

TEST_F(FakeKernel, InputReportsGoOutWithTheirSize) {
    std::uint8_t report[16];
    // Gives 0xF0 to 0xFF, distinct and nonzero, so a shifted, cut or zero-filled copy shows in the
    // memcmp.
    for (int i = 0; i < 16; ++i)
        report[i] = static_cast<std::uint8_t>(0xF0 ^ i);
    ASSERT_EQ(dev.SendInput(report), 0);
    uhid_event ev;
    // The packet ends with the payload: 4 bytes of type, 2 of size and 16 of data make 22, not the
    // whole union.
    EXPECT_EQ(Take(ev), sizeof ev.type + sizeof ev.u.input2.size + 16);
    EXPECT_EQ(ev.type, UHID_INPUT2);
    EXPECT_EQ(ev.u.input2.size, 16);
    EXPECT_EQ(0, std::memcmp(ev.u.input2.data, report, 16));

    ASSERT_EQ(dev.SendInput(report, 15), 0); // a short report stays short
    Take(ev);
    EXPECT_EQ(ev.u.input2.size, 15);
    EXPECT_EQ(dev.SendInput(report, 0), EINVAL);
    // The array has only 16 bytes, so the length must be refused before the data is touched. The
    // empty Take below shows that neither refused call wrote an event.
    EXPECT_EQ(dev.SendInput(report, 65), EINVAL);
    EXPECT_EQ(Take(ev), 0u);
}

TEST_F(FakeKernel, KernelEventsAreTranslated) {
    const struct {
        std::uint32_t type;
        UhidEvent::Kind kind;
    } cases[] = {{UHID_START, UhidEvent::kStart},
                 {UHID_STOP, UhidEvent::kStop},
                 {UHID_OPEN, UhidEvent::kOpen},
                 {UHID_CLOSE, UhidEvent::kClose}};
    for (const auto &c : cases) {
        uhid_event in{};
        in.type = c.type;
        Give(in);
        UhidEvent out;
        ASSERT_EQ(dev.ReadEvent(out), 0);
        EXPECT_EQ(out.kind, c.kind) << "event type " << c.type;
    }

    uhid_event in{};
    in.type = UHID_OUTPUT;
    const std::uint8_t write9[9] = {0, 3, 0x21, 0x21, 2, 0, 0, 3, 0xFF};
    std::memcpy(in.u.output.data, write9, sizeof write9);
    in.u.output.size = sizeof write9;
    in.u.output.rtype = UHID_OUTPUT_REPORT;
    Give(in);
    UhidEvent out;
    ASSERT_EQ(dev.ReadEvent(out), 0);
    EXPECT_EQ(out.kind, UhidEvent::kOutput);
    // The leading 0 counts as data: all 9 bytes come through, not 8.
    ASSERT_EQ(out.size, 9u);
    EXPECT_EQ(0, std::memcmp(out.data.data(), write9, 9));
}

TEST_F(FakeKernel, ReportRequestsAreRefusedAtOnce) {
    // Unanswered, they would hold the asking program until the kernel's
    // time-out; the card has no feature reports.
    uhid_event in{};
    in.type = UHID_GET_REPORT;
    in.u.get_report.id = 77;
    Give(in);
    UhidEvent out;
    ASSERT_EQ(dev.ReadEvent(out), 0);
    EXPECT_EQ(out.kind, UhidEvent::kOther);
    uhid_event reply;
    ASSERT_GT(Take(reply), 0u);
    EXPECT_EQ(reply.type, UHID_GET_REPORT_REPLY);
    // The kernel matches a reply to its request by this id, so it must be echoed. The second
    // request uses 78 so that a reply repeating the old id would fail.
    EXPECT_EQ(reply.u.get_report_reply.id, 77u);
    EXPECT_EQ(reply.u.get_report_reply.err, EIO);

    in = {};
    in.type = UHID_SET_REPORT;
    in.u.set_report.id = 78;
    Give(in);
    ASSERT_EQ(dev.ReadEvent(out), 0);
    ASSERT_GT(Take(reply), 0u);
    EXPECT_EQ(reply.type, UHID_SET_REPORT_REPLY);
    EXPECT_EQ(reply.u.set_report_reply.id, 78u);
    EXPECT_EQ(reply.u.set_report_reply.err, EIO);
}

TEST_F(FakeKernel, AVanishedKernelSideIsReported) {
    close(kernel);
    // Keeps TearDown from closing a descriptor number that may since have been reused.
    kernel = -1;
    UhidEvent out;
    // Reading from a closed peer gives 0 bytes and sets no errno, so end of file needs an error
    // code of its own.
    EXPECT_EQ(dev.ReadEvent(out), ENODATA);
}

TEST(UhidTransport, WithoutTheNodeAddingACardFailsInOneLine) {
    UhidTransport t("/nonexistent/uhid");
    try {
        t.AddCard(0);
        FAIL() << "a card was added without a uhid node";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Cannot open /nonexistent/uhid - No such file or directory");
    }
    EXPECT_THROW(t.Plugged(0), std::invalid_argument) << "the failed card was kept";
    // The number is checked before the node is opened; otherwise the missing node's runtime_error
    // would come out instead.
    EXPECT_THROW(t.AddCard(4), std::invalid_argument);
}

} // namespace
} // namespace hidcardsim
