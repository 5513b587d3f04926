// Events, timed receives and the event descriptor over hidraw, against
// cards the kernel really holds (uhid devices served by the emulator's card
// model in this process): the checks the sim bus passes, on the real bus.
#include "hidcard/hidcard.h"
#include "hidcardsim/uhid_transport.h"
#include "library_fixture.h"
#include "tests/lib/event_checks.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vmtest {
namespace {

using hidcardsim::Fault;

class Events : public UhidLibrary {
  protected:
    void SetUp() override {
        UhidLibrary::SetUp();
        if (HasFatalFailure())
            return;
        // Quiet: no status of its own, and every report sent before the
        // marker taken with it.
        cards.SetFault(0, Fault::NoStatus, true);
        ASSERT_EQ(hidcard_open(0), 0) << hidcard_last_error();
        const std::uint8_t marker[16] = {0x55, 0xAA};
        cards.InjectReport(0, marker, sizeof marker);
        std::uint8_t r[16];
        do
            ASSERT_EQ(hidcard_recv_raw(0, r), 0) << hidcard_last_error();
        while (!(r[0] == 0x55 && r[1] == 0xAA));
        hidcard_recv_timeout(0, nullptr, 0);
    }

    eventcheck::Checks checks() {
        return {[this](const std::uint8_t *r, std::size_t n) { cards.InjectReport(0, r, n); },
                [this] { cards.Unplug(0); }};
    }
};

TEST_F(Events, TimedReceivesTellNoReportFromFailure) {
    HidcardEvent e = eventcheck::Event();
    EXPECT_EQ(hidcard_recv_event(0, &e, 0), HIDCARD_NO_REPORT);
    EXPECT_STREQ(hidcard_last_error(), "No report waiting for K8055 card number 0");
    EXPECT_EQ(hidcard_recv_raw_timeout(0, nullptr, 50), HIDCARD_NO_REPORT);
    EXPECT_STREQ(hidcard_last_error(), "Timeout waiting for report of K8055 card number 0");
    checks().Inject(5);
    EXPECT_EQ(hidcard_recv_timeout(0, nullptr, 5000), 0) << hidcard_last_error();
    EXPECT_EQ(hidcard_recv_event(0, &e, 5000), 0) << hidcard_last_error();
    EXPECT_EQ(e.type, 1);
}

TEST_F(Events, AnEventCarriesItsReportTimeAndSequence) {
    checks().TimeAndSequence();
}

TEST_F(Events, AnOverflowShowsAsGapAndLostAlike) {
    checks().Overflow();
}

TEST_F(Events, ManyThreadsShareOneDescriptorAndEachReportOnce) {
    checks().ManyThreads();
}

class Descriptor : public Events, public ::testing::WithParamInterface<eventcheck::Readiness> {};

TEST_P(Descriptor, IsReadableExactlyWhileAReportWaits) {
    checks().Readable(GetParam().readable);
}

INSTANTIATE_TEST_SUITE_P(Hidraw, Descriptor, ::testing::ValuesIn(eventcheck::kReadiness),
                         [](const auto &param) { return std::string(param.param.name); });

} // namespace
} // namespace vmtest
