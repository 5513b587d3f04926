// The input command language, applied to an in-process bus.
#include "hidcardsim/commands.h"
#include "hidcardsim/sim_bus.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

using hidcardsim::RunCommand;
using hidcardsim::SimBus;
using Fault = SimBus::Fault;

// Runs command lines against a SimBus in this process and checks their effect through the bus's
// own accessors. Cards 0 and 2 exist, so 1 is a valid number without a card, which the error cases
// need. RunCommand returns an empty string when it applied the command and the reason when it
// refused.
class CommandsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the name it chose over the X's, so this has to be a writable array.
        char tmpl[] = "/tmp/simcmd-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        cards_ = std::make_unique<SimBus>(dir_);
        bus_ = cards_.get();
        bus_->AddCard(0);
        bus_->AddCard(2);
    }
    void TearDown() override {
        // The bus goes first: rmdir removes only an empty directory, and the bus serves its cards
        // in this one.
        cards_.reset();
        rmdir(dir_.c_str());
    }
    void Ok(const char *line) { EXPECT_EQ(RunCommand(*cards_, line), "") << line; }

    std::string dir_;
    std::unique_ptr<SimBus> cards_;
    SimBus *bus_ = nullptr;
};

TEST_F(CommandsTest, EachCommandReachesTheCard) {
    Ok("digital 2 4 1");
    Ok("digital 2 0 1");
    // Extra spaces and tabs don't matter. Port 4 goes back to 0, which leaves bit 0 and the value
    // 0x01.
    Ok("  digital\t2 4 0  ");
    EXPECT_EQ(bus_->State(2).digitalIn, 0x01);
    Ok("digital_all 0 0xF5");
    EXPECT_EQ(bus_->State(0).digitalIn, 0xF5);
    Ok("analog 0 1 65535");
    Ok("analog 0 0 513");
    EXPECT_EQ(bus_->State(0).analogIn, (std::array<std::uint16_t, 2>{513, 65535}));
    Ok("pulse 0 4 3");
    // 3 + 65535 = 65538, which wraps to 2 in 16 bits.
    Ok("pulse 0 4 65535");
    EXPECT_EQ(bus_->Counters(0)[4], 2);
    Ok("fault 0 unknown-type on");
    Ok("fault 0 refuse-writes on");
    Ok("fault 0 refuse-writes off");
    EXPECT_TRUE(bus_->HasFault(0, Fault::UnknownType));
    EXPECT_FALSE(bus_->HasFault(0, Fault::RefuseWrites));
    Ok("fault 0 no-status on"); // so only the injected report counts
    const std::size_t sent = bus_->InputReportsSent(0);
    Ok("send 0 01 7f 0 A");
    EXPECT_EQ(bus_->InputReportsSent(0), sent + 1);
    Ok("# a comment");
    Ok("");
    Ok("unplug 2");
    EXPECT_FALSE(bus_->Plugged(2));
    Ok("plug 2");
    EXPECT_TRUE(bus_->Plugged(2));
    Ok("disconnect_after 2 0");
    EXPECT_FALSE(bus_->Plugged(2));
    Ok("status_every 0 500");
}

TEST_F(CommandsTest, BadCommandsAreRefusedAndChangeNothing) {
    const struct {
        // why is looked for inside the message, so a case may leave out the tail, as those with "N
        // must be" do.
        const char *line, *why;
    } cases[] = {
        {"nope 1", "unknown command \"nope\""},
        {"digital 0 1", "digital takes 3 arguments"},
        {"digital 0 5 1", "PORT must be 0..4, not \"5\""},
        {"digital 0 -1 1", "PORT must be 0..4, not \"-1\""},
        {"digital 0 1 2", "level must be 0..1, not \"2\""},
        {"digital 4 1 1", "CARD must be 0..3, not \"4\""},
        {"digital 1 1 1", "card 1 is not emulated"},
        {"digital 0 1x 1", "PORT must be 0..4, not \"1x\""},
        {"digital_all 0 256", "BITS must be 0..255, not \"256\""},
        {"analog 0 2 5", "PORT must be 0..1, not \"2\""},
        {"analog 0 0 65536", "VALUE must be 0..65535, not \"65536\""},
        {"pulse 0 5 1", "COUNTER must be 0..4, not \"5\""},
        {"pulse 0 0 99999999999999999999", "N must be 0..65535"},
        {"fault 0 bogus on", "unknown fault \"bogus\""},
        {"fault 0 stall maybe", "expected on or off, not \"maybe\""},
        {"send 0", "send takes 2..65 arguments"},
        {"send 0 123", "\"123\" is not a hex byte"},
        {"send 0 zz", "\"zz\" is not a hex byte"},
        {"send 0 -1", "\"-1\" is not a hex byte"},
        {"unplug", "unplug takes 1 arguments"},
        {"disconnect_after 0 -1", "N must be 0..1000000000"},
    };
    // Statuses sent by the clock would raise the report count compared below.
    bus_->SetFault(0, Fault::NoStatus, true);
    const auto before = bus_->State(0);
    const std::size_t sent = bus_->InputReportsSent(0);
    for (const auto &c : cases) {
        const std::string why = RunCommand(*cards_, c.line);
        EXPECT_NE(why.find(c.why), std::string::npos) << c.line << " gave: " << why;
    }
    const auto after = bus_->State(0);
    EXPECT_EQ(after.digitalIn, before.digitalIn);
    EXPECT_EQ(after.analogIn, before.analogIn);
    EXPECT_EQ(after.counters, before.counters);
    EXPECT_EQ(bus_->InputReportsSent(0), sent);
    EXPECT_TRUE(bus_->Plugged(0));
    EXPECT_FALSE(bus_->HasFault(0, Fault::Stall));
    std::string tooMany = "send 0";
    for (int i = 0; i < 65; ++i)
        tooMany += " 00";
    // 65 bytes and the card number make 66 arguments, one over the limit.
    EXPECT_EQ(RunCommand(*cards_, tooMany), "send takes 2..65 arguments");
}

// The demo moves every input of a card in one step: no status report shows
// half of one.  The card reports every 20 us and each change at once, so its
// server takes the lock all through the steps, and a step made in parts
// would go out in parts.
TEST_F(CommandsTest, DemoStepsChangeEveryInputInOneReport) {
    // The third value, the minimum interval, is 0: with a wait there, a step made in parts could
    // be complete before a report showed it.
    bus_->SetConfig(0, {0, 0, 0, 100});
    bus_->SetStatusEvery(0, std::chrono::microseconds(20));
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, bus_->Path(0).c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // connect can return before the server has accepted, so the steps wait until the bus counts
    // this connection.
    ASSERT_TRUE(bus_->WaitConnections(0, 1, std::chrono::seconds(5)));

    constexpr unsigned kSteps = 2000;
    // No ASSERT may stand between here and the join: it would return from the test and destroy a
    // joinable thread, which ends the whole program.
    std::thread stepper([&] {
        for (unsigned tick = 0; tick < kSteps; ++tick)
            hidcardsim::DemoStep(*bus_, {0}, tick);
    });
    int steps = 0, halves = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::uint16_t count = 0; // counter 0 counts the steps
    while (count < kSteps) {
        pollfd p{fd, POLLIN, 0};
        if (std::chrono::steady_clock::now() > deadline || poll(&p, 1, 5000) != 1)
            break; // no status with the last step: fails below
        std::uint8_t r[16];
        if (recv(fd, r, sizeof r, 0) != 16)
            break;
        count = hidcard::Get16(r + 6);
        if (count == 0)
            continue; // before the first step
        // The counter is 1 after tick 0, so 41 means tick 40. That step shows digital inputs 40 &
        // 0x1F = 8, analog 0 at 1280 % 1024 = 256 and analog 1 at 1023 - 256 = 767.
        const unsigned tick = count - 1u;
        const unsigned ramp = (tick * 32) % 1024;
        ++steps;
        // The counter tells the step, and the digital and both analog values must belong to the
        // same one.
        if (r[1] != (tick & 0x1F) || hidcard::Get16(r + 2) != ramp ||
            hidcard::Get16(r + 4) != 1023 - ramp)
            ++halves;
    }
    stepper.join();
    close(fd);
    // Also fails when the loop broke off on a timeout or a bad read, since count is then below
    // kSteps.
    EXPECT_EQ(count, kSteps) << "no status report showed the last step";
    EXPECT_EQ(halves, 0) << "of " << steps << " status reports";
}

} // namespace
