// The sim-bus server over real sockets, seen from a raw SOCK_SEQPACKET
// client: what the library's device layer sees.
#include "hidcardsim/sim_bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using hidcardsim::SimBus;
using Bytes = std::vector<std::uint8_t>;
using Fault = SimBus::Fault;

constexpr auto kWait = 5000ms;

class SimBusTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/simbus-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        bus_ = std::make_unique<SimBus>(dir_);
        bus_->AddCard(0);
    }
    void TearDown() override {
        for (int fd : fds_)
            close(fd);
        bus_.reset();
        EXPECT_EQ(rmdir(dir_.c_str()), 0) << "the bus left something in " << dir_;
    }

    int Connect(int card) {
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, bus_->Path(card).c_str());
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0)
            << std::strerror(errno);
        fds_.push_back(fd);
        return fd;
    }

    // The next packet; empty at end of file.  Fails the test on a timeout.
    static Bytes Read(int fd) {
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, static_cast<int>(kWait.count())), 1) << "no packet";
        std::uint8_t buf[256];
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            return {};
        return Bytes(buf, buf + n);
    }
    // The next packet that pred accepts, among a bounded number (a card
    // that keeps sending others would otherwise keep the test reading);
    // empty when none came.
    template <typename Pred> static Bytes ReadUntil(int fd, Pred pred) {
        constexpr int kPackets = 5000;
        for (int i = 0; i < kPackets; ++i) {
            Bytes b = Read(fd);
            if (b.empty() || pred(b))
                return b;
        }
        ADD_FAILURE() << "not among the next " << kPackets << " packets";
        return {};
    }
    // The next packet whose first byte is not a status report's.
    static Bytes ReadNonStatus(int fd) {
        return ReadUntil(fd, [](const Bytes &b) { return b[0] != 1; });
    }
    static void Write(int fd, const Bytes &b) {
        ASSERT_EQ(send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
    }
    static bool IsSocket(const std::string &path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    }

    std::string dir_;
    std::unique_ptr<SimBus> bus_;
    std::vector<int> fds_;
};

TEST_F(SimBusTest, CardIsAnamedSocketSendingStatusReports) {
    EXPECT_EQ(bus_->Path(0), dir_ + "/0003:10CF:55F0.0001");
    EXPECT_TRUE(IsSocket(bus_->Path(0)));
    bus_->AddCard(3);
    EXPECT_TRUE(IsSocket(dir_ + "/0003:10CF:55F3.0004"));
    const int fd = Connect(0);
    EXPECT_TRUE(bus_->WaitConnections(0, 1, kWait));
    bus_->SetDigitalInputs(0, 0x1B);
    const Bytes b = ReadUntil(fd, [](const Bytes &r) { return r[1] == 0x1B; });
    EXPECT_EQ(b.size(), 16u);
    EXPECT_EQ(b[0], 1);
}

TEST_F(SimBusTest, PacketsAreRecordedAsReceivedAndWritesApplied) {
    const int fd = Connect(0);
    const Bytes setOutput{0, 3, 0x21, 0x21, 0x02, 0, 0, 0x03, 0xFF};
    const Bytes odd{0, 3, 0xFF, 0xFF, 0};         // not a report: recorded, not applied
    const Bytes query{7, 4, 0, 0, 0, 0, 0, 0, 0}; // the report id is not looked at
    Write(fd, setOutput);
    // What a peer has sent is applied by the time a getter answers.
    EXPECT_EQ(bus_->Outputs(0), (hidcard::OutputLevels{0x21, {0, 1023}}));
    Write(fd, odd);
    Write(fd, query);
    EXPECT_EQ(bus_->Received(0), (std::vector<Bytes>{setOutput, odd, query}));
    EXPECT_EQ(ReadNonStatus(fd), (Bytes{3, 0, 0x21, 0, 0, 0, 0x03, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}));
    bus_->ClearReceived(0);
    EXPECT_TRUE(bus_->Received(0).empty());
}

TEST_F(SimBusTest, EveryConnectionGetsEveryReport) {
    bus_->SetFault(0, Fault::NoStatus, true);
    const int a = Connect(0);
    const int b = Connect(0);
    ASSERT_TRUE(bus_->WaitConnections(0, 2, kWait));
    const std::size_t before = bus_->InputReportsSent(0);
    const Bytes one{0x42};
    Bytes longest(64, 0xEE);
    bus_->InjectReport(0, one.data(), one.size());
    bus_->InjectReport(0, longest.data(), longest.size());
    for (int fd : {a, b}) {
        EXPECT_EQ(Read(fd), one);
        EXPECT_EQ(Read(fd), longest);
    }
    EXPECT_EQ(bus_->InputReportsSent(0), before + 2);
    // Writes count from either connection, in arrival order.
    Write(b, {0, 6, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(ReadNonStatus(a)[0], 4);
    EXPECT_EQ(ReadNonStatus(b)[0], 4);
}

TEST_F(SimBusTest, UnplugEndsConnectionsAndPlugPowersOnAgain) {
    bus_->SetFault(0, Fault::NoStatus, true);
    const int fd = Connect(0);
    ASSERT_TRUE(bus_->WaitConnections(0, 1, kWait));
    Write(fd, {0, 3, 0xFF, 0xFF, 0, 0, 0, 0, 0});
    ASSERT_TRUE(bus_->WaitReceived(0, 1, kWait));
    const Bytes queued{0x55, 1};
    bus_->InjectReport(0, queued.data(), queued.size());

    bus_->Unplug(0);
    EXPECT_FALSE(bus_->Plugged(0));
    EXPECT_FALSE(IsSocket(bus_->Path(0)));
    EXPECT_EQ(bus_->Connections(0), 0u);
    EXPECT_EQ(Read(fd), queued); // what was queued is read first
    EXPECT_TRUE(Read(fd).empty());
    errno = 0;
    EXPECT_LT(send(fd, "\0\4\0\0\0\0\0\0\0", 9, MSG_NOSIGNAL), 0);
    EXPECT_EQ(errno, EPIPE);

    bus_->Plug(0);
    EXPECT_TRUE(IsSocket(bus_->Path(0)));
    EXPECT_EQ(bus_->Outputs(0), hidcard::OutputLevels{});
    const int again = Connect(0);
    Write(again, {0, 4, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(ReadNonStatus(again)[0], 3);
}

TEST_F(SimBusTest, RefuseWritesFailsSendsWhileReportsStillFlow) {
    const int early = Connect(0);
    ASSERT_TRUE(bus_->WaitConnections(0, 1, kWait));
    bus_->SetFault(0, Fault::RefuseWrites, true);
    const int late = Connect(0);
    ASSERT_TRUE(bus_->WaitConnections(0, 2, kWait)) << bus_->Connections(0);
    for (int fd : {early, late}) {
        errno = 0;
        EXPECT_LT(send(fd, "\0\4\0\0\0\0\0\0\0", 9, MSG_NOSIGNAL), 0);
        EXPECT_EQ(errno, EPIPE);
        const Bytes b = Read(fd);
        EXPECT_EQ(b.size(), 16u);
    }
    EXPECT_EQ(bus_->Connections(0), 2u); // a refused write is no hang-up
    EXPECT_TRUE(bus_->Received(0).empty());
}

// A packet that got in before the card saw its connection was sent, as far
// as its peer knows: under refuse-writes the card takes and answers it, and
// refuses every later one.  A receive hook on card 1 holds the server while
// the peer connects and writes to card 0, so the write lands before the
// accept.
TEST_F(SimBusTest, RefuseWritesTakesWhatCameBeforeTheAcceptAndRefusesTheRest) {
    bus_->AddCard(1);
    bus_->SetFault(0, Fault::NoStatus, true);
    bus_->SetFault(0, Fault::RefuseWrites, true);
    const int holder = Connect(1);
    ASSERT_TRUE(bus_->WaitConnections(1, 1, kWait));
    struct Gate {
        std::promise<void> held, release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> once{false};
    };
    auto gate = std::make_shared<Gate>();
    bus_->SetReceiveHook([gate](int card, const std::uint8_t *, std::size_t) {
        if (card != 1 || gate->once.exchange(true))
            return;
        gate->held.set_value();
        gate->released.wait_for(kWait); // bounded, whatever the test does
    });
    Write(holder, {0, 4, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_EQ(gate->held.get_future().wait_for(kWait), std::future_status::ready);
    const int fd = Connect(0);
    const Bytes query{0, 4, 0, 0, 0, 0, 0, 0, 0};
    const bool written = send(fd, query.data(), query.size(), MSG_NOSIGNAL) == 9;
    gate->release.set_value();
    ASSERT_TRUE(written) << std::strerror(errno);

    EXPECT_EQ(ReadNonStatus(fd)[0], hidcard::REPORT_OUTPUT);
    errno = 0;
    EXPECT_LT(send(fd, query.data(), query.size(), MSG_NOSIGNAL), 0);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(bus_->Received(0), std::vector<Bytes>{query});
    EXPECT_EQ(bus_->Connections(0), 1u);
}

TEST_F(SimBusTest, StallStopsReadingUntilLifted) {
    const int fd = Connect(0);
    ASSERT_TRUE(bus_->WaitConnections(0, 1, kWait));
    bus_->SetFault(0, Fault::Stall, true);
    const Bytes report{0, 3, 1, 1, 0, 0, 0, 0, 0};
    std::size_t written = 0;
    while (written < 100000 &&
           send(fd, report.data(), report.size(), MSG_DONTWAIT | MSG_NOSIGNAL) ==
               static_cast<ssize_t>(report.size()))
        ++written;
    EXPECT_EQ(errno, EAGAIN) << "the queue never filled";
    EXPECT_TRUE(bus_->Received(0).empty());
    bus_->SetFault(0, Fault::Stall, false);
    EXPECT_TRUE(bus_->WaitReceived(0, written, kWait));
    EXPECT_EQ(bus_->Outputs(0).digitalOut, 1);
}

TEST_F(SimBusTest, DisconnectAfterCountsInputReports) {
    bus_->SetFault(0, Fault::NoStatus, true);
    const int fd = Connect(0);
    ASSERT_TRUE(bus_->WaitConnections(0, 1, kWait));
    bus_->DisconnectAfter(0, 2);
    const Bytes r1{9, 1}, r2{9, 2}, r3{9, 3};
    bus_->InjectReport(0, r1.data(), r1.size());
    EXPECT_TRUE(bus_->Plugged(0));
    bus_->InjectReport(0, r2.data(), r2.size());
    bus_->InjectReport(0, r3.data(), r3.size()); // unplugged: goes nowhere
    EXPECT_FALSE(bus_->Plugged(0));
    EXPECT_EQ(Read(fd), r1);
    EXPECT_EQ(Read(fd), r2);
    EXPECT_TRUE(Read(fd).empty());
}

TEST_F(SimBusTest, PeerThatHangsUpIsDropped) {
    const int a = Connect(0);
    const int b = Connect(0);
    fds_.clear();
    ASSERT_TRUE(bus_->WaitConnections(0, 2, kWait));
    Write(a, {0, 3, 1, 1, 0, 0, 0, 0, 0});
    close(a); // what it sent before hanging up still counts
    EXPECT_EQ(bus_->Connections(0), 1u);
    EXPECT_EQ(bus_->Outputs(0).digitalOut, 1);
    bus_->SetFault(0, Fault::Stall, true); // hang-ups are seen without reading
    close(b);
    EXPECT_TRUE(bus_->WaitConnections(0, 0, kWait));
}

TEST_F(SimBusTest, WritesOfAPeerThatLeftWithReportsUnreadStillCount) {
    // Closing with unread input reports makes the kernel report ECONNRESET
    // ahead of the packets the peer sent, and makes sends to it fail: neither
    // may lose those packets.  The race is the server's, so try it often.
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        const int fd = Connect(0);
        fds_.clear();
        ASSERT_TRUE(bus_->WaitConnections(0, 1, kWait));
        const std::uint8_t filler[16] = {1};
        bus_->InjectReport(0, filler, sizeof filler);
        const auto level = static_cast<std::uint8_t>(round);
        Write(fd, {0, 3, 0xFF, level, 0, 0, 0, 0, 0});
        close(fd);
        ASSERT_EQ(bus_->Outputs(0).digitalOut, level);
        ASSERT_TRUE(bus_->WaitConnections(0, 0, kWait));
    }
}

TEST_F(SimBusTest, FloodKeepsTheServerResponsive) {
    const int fd = Connect(0);
    ASSERT_TRUE(bus_->WaitConnections(0, 1, kWait));
    bus_->SetFault(0, Fault::Flood, true);
    const std::size_t start = bus_->InputReportsSent(0);
    EXPECT_TRUE(bus_->WaitInputReportsSent(0, start + 20000, kWait));
    bus_->SetAnalog(0, 1, 777);
    Write(fd, {0, 2, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_TRUE(bus_->WaitReceived(0, 1, kWait));
    bus_->SetFault(0, Fault::Flood, false);
    const Bytes b = ReadUntil(
        fd, [](const Bytes &r) { return r[0] == 1 && r[4] == 777 >> 8 && r[5] == (777 & 0xFF); });
    EXPECT_FALSE(b.empty());
}

TEST_F(SimBusTest, ApiRefusesCardsNotEmulated) {
    EXPECT_THROW(bus_->SetAnalog(1, 0, 1), std::invalid_argument);
    EXPECT_THROW(bus_->AddCard(4), std::invalid_argument);
    EXPECT_THROW(bus_->InjectReport(0, nullptr, 0), std::invalid_argument);
    EXPECT_THROW(SimBus(dir_ + "/missing"), std::system_error);
}

} // namespace
