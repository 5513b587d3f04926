// The card source against emulated cards in the test process: which cards
// arrive and leave, the reports with the library's times, and commands from
// many threads at once reaching the cards through the card thread.
#include "card_source.h"

#include "../lib/sim_fixture.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using panel::CardSettings;
using panel::Nanos;

// Records each callback of the card source in a log guarded by a mutex, and lets the tests block
// until the entry they expect has been added. Each test plugs emulated cards, starts a source on
// the recorder, acts on the cards or through Apply, waits for the outcome, then checks the log or
// the emulated card's state. Callbacks may come on another thread than the test's, so the log is
// reached only under the lock. Where the same kind of event can occur twice, a test takes the
// log's size before it acts and waits only for entries after it.
enum class Kind { Arrived, Departed, Report, Settings, Error };

// One shape serves all kinds of event, and fields that do not apply stay zero or empty. Departures
// and errors fill text, reports fill at and analog0, and arrivals and read-backs fill settings.
struct Entry {
    Kind kind;
    int card;
    std::string text;
    Nanos at = 0;
    std::uint16_t analog0 = 0;
    CardSettings settings;
};

// Every event of the source, in order, for the test to wait on.
class Recorder final : public panel::CardEvents {
  public:
    void CardArrived(int card, const CardSettings &s) override {
        Add({Kind::Arrived, card, {}, 0, 0, s});
    }
    void CardDeparted(int card, const std::string &why) override {
        Add({Kind::Departed, card, why, 0, 0, {}});
    }
    // Answers of other types are dropped here and never show in the log. Analog input 0 is read
    // from bytes 2 and 3, high byte first, and cut to 10 bits: 0x01 0x41 gives 321.
    void CardReport(int card, const std::uint8_t *r, Nanos at) override {
        if (r[0] == 1) // status reports
            Add({Kind::Report,
                 card,
                 {},
                 at,
                 static_cast<std::uint16_t>((r[2] << 8 | r[3]) & 0x3FF),
                 {}});
    }
    void CardSettingsRead(int card, const CardSettings &s) override {
        Add({Kind::Settings, card, {}, 0, 0, s});
    }
    void CardError(int card, const std::string &text) override {
        Add({Kind::Error, card, text, 0, 0, {}});
    }

    // Waits (5 s at most) until some entry of kind for card satisfies p;
    // the entries from `from` on are looked at.
    bool WaitFor(Kind kind, int card, const std::function<bool(const Entry &)> &p,
                 std::size_t from = 0) {
        std::unique_lock lock(mu_);
        // The condition is tested before the first sleep, so an entry logged earlier counts too.
        // It runs with mu_ held, so p must not call Log or Size, which lock the same mutex.
        return cv_.wait_for(lock, 5s, [&] {
            for (std::size_t i = from; i < log_.size(); ++i)
                if (log_[i].kind == kind && log_[i].card == card && p(log_[i]))
                    return true;
            return false;
        });
    }
    bool WaitFor(Kind kind, int card, std::size_t from = 0) {
        return WaitFor(
            kind, card, [](const Entry &) { return true; }, from);
    }
    // Returns a copy, so a test can walk the entries without holding the lock while the source may
    // still be adding more.
    std::vector<Entry> Log() {
        std::lock_guard lock(mu_);
        return log_;
    }
    std::size_t Size() {
        std::lock_guard lock(mu_);
        return log_.size();
    }

  private:
    void Add(Entry e) {
        std::lock_guard lock(mu_);
        log_.push_back(std::move(e));
        cv_.notify_all();
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Entry> log_;
};

class CardSourceTest : public hidtest::SimFixture {
  protected:
    void SetUp() override {
        SimFixture::SetUp();
        hidcard_exit(); // the source initialises the library itself
    }
    // Belongs to the fixture and so outlives the source that each test body creates with a
    // reference to it.
    Recorder events;
};

TEST_F(CardSourceTest, CardsPresentAtStartArriveAndReportWithTheLibrarysTimes) {
    AddCard(0);
    AddCard(2);
    // Taken before the source exists, and its counterpart after Stop, so the two must enclose the
    // time of every report.
    const Nanos before = panel::MonotonicNow();
    panel::CardSource source(events);
    source.Start();
    ASSERT_TRUE(events.WaitFor(Kind::Arrived, 0));
    ASSERT_TRUE(events.WaitFor(Kind::Arrived, 2));
    sim().SetAnalog(2, 0, 321);
    ASSERT_TRUE(events.WaitFor(Kind::Report, 2, [](const Entry &e) { return e.analog0 == 321; }));
    // Set only after 321 has been seen, which forces at least two separate reports; the count
    // checked at the end relies on that.
    sim().SetAnalog(2, 0, 322);
    ASSERT_TRUE(events.WaitFor(Kind::Report, 2, [](const Entry &e) { return e.analog0 == 322; }));
    AddCard(3); // plugged in later
    ASSERT_TRUE(events.WaitFor(Kind::Arrived, 3));
    source.Stop();
    const Nanos after = panel::MonotonicNow();

    Nanos last = 0;
    int reports = 0;
    for (const Entry &e : events.Log()) {
        // Stands before the filter below, so it covers entries of every kind.
        EXPECT_NE(e.card, 1) << "card 1 is not plugged in";
        if (e.kind != Kind::Report || e.card != 2)
            continue;
        ++reports;
        EXPECT_GE(e.at, before);
        EXPECT_LE(e.at, after);
        EXPECT_GE(e.at, last) << "reports out of order";
        last = e.at;
    }
    EXPECT_GT(reports, 1);
}

TEST_F(CardSourceTest, CommandsFromManyThreadsReachTheCardAndAreReadBack) {
    AddCard(0);
    panel::CardSource source(events);
    source.Start();
    ASSERT_TRUE(events.WaitFor(Kind::Arrived, 0));
    // Sized before the threads start: each thread writes its own element, so no lock is needed,
    // and the joins come before the answers are read.
    std::vector<std::string> answers(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            answers[i] = source.Apply({0, panel::Op::DigitalOut, i, 1});
        });
    for (auto &t : threads)
        t.join();
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(answers[i], "") << "output " << i;
    // Eight threads each set one bit, 1 << 0 to 1 << 7, which together make 0xFF. A command that
    // overwrote another's bit would leave a gap.
    EXPECT_EQ(sim().State(0).outputs.digitalOut, 0xFF);
    EXPECT_TRUE(events.WaitFor(Kind::Settings, 0,
                               [](const Entry &e) { return e.settings.digitalOut == 0xFF; }));

    EXPECT_EQ(source.Apply({1, panel::Op::DigitalOut, 0, 1}), "card 1 is not connected");
    EXPECT_EQ(source.Apply({0, panel::Op::PwmOut, 1, 700}), "");
    EXPECT_EQ(sim().State(0).outputs.pwmOut[1], 700);
    source.Stop();
    EXPECT_EQ(source.Apply({0, panel::Op::DigitalOut, 0, 0}), "card 0 is not connected");
    // Asks the library itself, so a source that merely forgot the card without closing it would
    // fail here.
    EXPECT_EQ(hidcard_event_fd(0), -1) << "the card stays open after Stop";
}

TEST_F(CardSourceTest, UnplugShowsTheCardGoneWithTheLibrarysTextAndPlugOpensItAgain) {
    AddCard(1);
    panel::CardSource source(events);
    source.Start();
    ASSERT_TRUE(events.WaitFor(Kind::Arrived, 1));
    std::size_t mark = events.Size();
    sim().Unplug(1);
    ASSERT_TRUE(events.WaitFor(
        Kind::Departed, 1, [](const Entry &e) { return !e.text.empty(); }, mark));
    EXPECT_EQ(source.Apply({1, panel::Op::DigitalOut, 0, 1}), "card 1 is not connected");

    // Without a new mark the first arrival would satisfy the wait at once, and the command could
    // run before the card is open again.
    mark = events.Size();
    sim().Plug(1);
    ASSERT_TRUE(events.WaitFor(Kind::Arrived, 1, mark));
    EXPECT_EQ(source.Apply({1, panel::Op::DigitalOut, 3, 1}), "");
    EXPECT_EQ(sim().State(1).outputs.digitalOut, 0x08);
    // Pulling the card must be told as a departure alone, so an error entry for any card fails the
    // test.
    for (const Entry &e : events.Log())
        EXPECT_NE(e.kind, Kind::Error) << e.text;
}

} // namespace
