// Every fault an emulated card can show, crossed with every library call it
// can strike.  Each cell checks the result and the message the library's
// rules give, that the call ends within a bound, what the card is like
// afterwards, that it can be closed and opened again once the fault is gone
// (and the card plugged back), and that no descriptor or thread is left.
#include "rel_fixture.h"

#include "hidcard/protocol.h"

#include <atomic>
#include <vector>

namespace reltest {
namespace {

constexpr int kCard = 2; // not 0, so a message with the wrong card number shows

enum class Strike {
    Unplug,             // unplugged before the call
    UnplugWhileWaiting, // unplugged while the call waits for the card
    ShortReport,        // status reports of 15 bytes
    UnknownType,        // a report of type 0x7F before each status
    NoAnswer,           // queries never answered
    NoStatus,           // status reports stop
    RefuseWrites,       // the card shuts down the reading side of its connections
    Stall,              // the card stops reading
    Flood,              // status reports back to back
};

enum class Op {
    Open,
    QueryConfig1,
    QueryOutput,
    QueryDebounce,
    Recv,
    RecvRaw,
    Poll,
    SendRaw,
    SendUntilFull, // raw sends until one fails (or many succeed)
    Flush,         // with a configuration, a counter and an output change staged
    Reset,
    Close,
    Exit,
};

enum class Result { Zero, NotNegative, Fails, ZeroOrFails };
enum class After { Usable, Failed, Closed }; // the card as the next call finds it

// The library's texts, for kCard.
const char kReadFailed[] = "ReadFile() failed for card %d - Input/output error";
const char kShortRead[] = "Short read from card %d - expected 17 but got 16";
const char kNoAnswer[] = "Timeout waiting for answer of K8055 card number %d";
const char kNoReport[] = "Timeout waiting for report of K8055 card number %d";
const char kBrokenPipe[] = "WriteFile() failed for card %d - Broken pipe";
const char kConnReset[] = "WriteFile() failed for card %d - Connection reset by peer";
const char kSendTimeout[] = "WriteFile() failed for card %d - Connection timed out";
const char kNotPresent[] = "K8055 card number %d not present";
const char kNotOpen[] = "K8055 card number %d not open";

struct Cell {
    Strike strike;
    Op op;
    Result result;
    std::vector<const char *> messages; // any of these, when the call fails
    After after;
};

const char *Name(Strike s) {
    static const char *const names[] = {
        "Unplug",   "UnplugWhileWaiting", "ShortReport", "UnknownType", "NoAnswer",
        "NoStatus", "RefuseWrites",       "Stall",       "Flood"};
    return names[static_cast<int>(s)];
}

const char *Name(Op op) {
    static const char *const names[] = {
        "Open",    "QueryConfig1",  "QueryOutput", "QueryDebounce", "Recv",  "RecvRaw", "Poll",
        "SendRaw", "SendUntilFull", "Flush",       "Reset",         "Close", "Exit"};
    return names[static_cast<int>(op)];
}

// The calls that make it through a fault untouched, as one row group.
std::vector<Cell> Harmless(Strike s, std::initializer_list<Op> ops) {
    std::vector<Cell> cells;
    for (Op op : ops)
        cells.push_back({s,
                         op,
                         op == Op::Poll ? Result::NotNegative : Result::Zero,
                         {},
                         op == Op::Close || op == Op::Exit ? After::Closed : After::Usable});
    return cells;
}

// Every call fails with the card's failure text, and the card stays failed
// until it is closed (which succeeds: a read failure never fails close).
std::vector<Cell> CardFails(Strike s, const char *message, Op open, const char *openMessage) {
    std::vector<Cell> cells{{s, open, Result::Fails, {openMessage}, After::Closed}};
    for (Op op : {Op::QueryConfig1, Op::QueryOutput, Op::QueryDebounce, Op::Recv, Op::RecvRaw,
                  Op::Poll, Op::SendRaw, Op::Flush, Op::Reset})
        cells.push_back({s, op, Result::Fails, {message}, After::Failed});
    for (Op op : {Op::Close, Op::Exit})
        cells.push_back({s, op, Result::Zero, {}, After::Closed});
    return cells;
}

std::vector<Cell> Matrix() {
    std::vector<Cell> all;
    auto add = [&](std::vector<Cell> cells) { all.insert(all.end(), cells.begin(), cells.end()); };

    add(CardFails(Strike::Unplug, kReadFailed, Op::Open, kNotPresent));
    add(CardFails(Strike::ShortReport, kShortRead, Op::Open, kShortRead));

    // The reader sees the card go while the call sleeps on it.
    for (Op op :
         {Op::Open, Op::QueryConfig1, Op::QueryOutput, Op::QueryDebounce, Op::Recv, Op::RecvRaw})
        all.push_back({Strike::UnplugWhileWaiting,
                       op,
                       Result::Fails,
                       {kReadFailed},
                       op == Op::Open ? After::Closed : After::Failed});

    // A report of no known type ends receives early, never a query; nothing
    // fails.
    add(Harmless(Strike::UnknownType,
                 {Op::Open, Op::QueryConfig1, Op::QueryOutput, Op::QueryDebounce, Op::Recv,
                  Op::RecvRaw, Op::Poll, Op::SendRaw, Op::Flush, Op::Reset, Op::Close, Op::Exit}));

    // Unanswered queries time out and leave the card usable.
    all.push_back({Strike::NoAnswer, Op::Open, Result::Fails, {kNoAnswer}, After::Closed});
    for (Op op : {Op::QueryConfig1, Op::QueryOutput, Op::QueryDebounce})
        all.push_back({Strike::NoAnswer, op, Result::Fails, {kNoAnswer}, After::Usable});
    add(Harmless(Strike::NoAnswer, {Op::Recv, Op::RecvRaw, Op::Poll, Op::SendRaw, Op::Flush,
                                    Op::Reset, Op::Close, Op::Exit}));

    // A silent card: receives time out and leave the card usable.
    for (Op op : {Op::Recv, Op::RecvRaw})
        all.push_back({Strike::NoStatus, op, Result::Fails, {kNoReport}, After::Usable});
    add(Harmless(Strike::NoStatus,
                 {Op::Open, Op::QueryConfig1, Op::QueryOutput, Op::QueryDebounce, Op::Poll,
                  Op::SendRaw, Op::Flush, Op::Reset, Op::Close, Op::Exit}));

    // Refused writes fail every send at once and fail the card, open's too
    // (a query queued before the card saw the connection is answered, the
    // next one fails).
    all.push_back({Strike::RefuseWrites, Op::Open, Result::Fails, {kBrokenPipe}, After::Closed});
    for (Op op :
         {Op::QueryConfig1, Op::QueryOutput, Op::QueryDebounce, Op::SendRaw, Op::Flush, Op::Reset})
        all.push_back({Strike::RefuseWrites, op, Result::Fails, {kBrokenPipe}, After::Failed});
    add(Harmless(Strike::RefuseWrites, {Op::Recv, Op::RecvRaw, Op::Poll, Op::Close, Op::Exit}));

    // A card that stops reading: queries go unanswered, and once its queue
    // is full a send gives up after its bound and fails the card.
    all.push_back({Strike::Stall, Op::Open, Result::Fails, {kNoAnswer}, After::Closed});
    for (Op op : {Op::QueryConfig1, Op::QueryOutput, Op::QueryDebounce})
        all.push_back({Strike::Stall, op, Result::Fails, {kNoAnswer}, After::Usable});
    all.push_back({Strike::Stall, Op::SendUntilFull, Result::Fails, {kSendTimeout}, After::Failed});
    add(Harmless(Strike::Stall, {Op::Recv, Op::RecvRaw, Op::Poll, Op::SendRaw, Op::Flush, Op::Reset,
                                 Op::Close, Op::Exit}));

    // A reader that cannot keep up with a flood lets the card's queue fill,
    // and an answer that finds it full is lost, as on hidraw: the query then
    // times out, and the card stays usable.
    all.push_back({Strike::Flood, Op::Open, Result::ZeroOrFails, {kNoAnswer}, After::Usable});
    for (Op op : {Op::QueryConfig1, Op::QueryOutput, Op::QueryDebounce})
        all.push_back({Strike::Flood, op, Result::ZeroOrFails, {kNoAnswer}, After::Usable});
    add(Harmless(Strike::Flood, {Op::Recv, Op::RecvRaw, Op::Poll, Op::SendRaw, Op::Flush, Op::Reset,
                                 Op::Close, Op::Exit}));
    return all;
}

// What the library's rules promise for each call, plus a margin for a
// loaded machine that stays well under the next larger limit, so a call
// that overruns its own limit shows.
long long BoundMillis(Op op) {
    constexpr long long kMargin = 500;
    switch (op) {
    case Op::Recv:
    case Op::RecvRaw:
        return 10000 + kMargin; // receives give up after 10 s
    case Op::Open:
        return 3 * 1000 + kMargin; // three queries of 1 s each at most
    case Op::QueryConfig1:
    case Op::QueryOutput:
    case Op::QueryDebounce:
    case Op::SendUntilFull:
        return 1000 + kMargin; // a query, or the send that finds the queue full, gives up after 1 s
    case Op::Close:
    case Op::Exit:
        return kMargin; // no send in progress: close wakes every waiter at once
    default:
        return 1000 + kMargin; // sends give up after 1 s
    }
}

void PrintTo(const Cell &c, std::ostream *os) {
    *os << Name(c.strike) << " x " << Name(c.op);
}

class FaultMatrix : public BusFixture, public ::testing::WithParamInterface<Cell> {
  protected:
    // Waits, within a bound, until the card is seen failed.
    void UntilFailed() {
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (hidcard_poll(kCard) >= 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(hidcard_poll(kCard), -1) << "the fault never took effect";
    }

    // With status reports stopped: takes every report already on its way, so
    // the receives that follow must wait.  A marker report sent after the
    // fault comes last of them.
    void Drain() {
        const std::uint8_t marker[16] = {0xEE, 0x11, 0x22};
        sim().InjectReport(kCard, marker, sizeof marker);
        std::uint8_t got[16] = {};
        for (int i = 0; i < 64 && got[0] != 0xEE; ++i)
            ASSERT_EQ(hidcard_recv_raw(kCard, got), 0) << hidcard_last_error();
        ASSERT_EQ(got[0], 0xEE);
        if (hidcard_poll(kCard) == 1) {
            ASSERT_EQ(hidcard_recv(kCard, nullptr), 0);
        }
        ASSERT_EQ(hidcard_poll(kCard), 0);
    }

    void Apply(const Cell &c, bool open) {
        switch (c.strike) {
        case Strike::Unplug:
            sim().Unplug(kCard);
            if (open)
                UntilFailed();
            break;
        case Strike::ShortReport:
            sim().SetFault(kCard, Fault::ShortReport, true);
            if (!open)
                sim().SetFault(kCard, Fault::Flood, true); // strikes open's queries
            else
                UntilFailed();
            break;
        case Strike::UnknownType:
            sim().SetFault(kCard, Fault::UnknownType, true);
            break;
        case Strike::NoAnswer:
            sim().SetFault(kCard, Fault::NoAnswer, true);
            break;
        case Strike::UnplugWhileWaiting:
            sim().SetFault(kCard, Fault::NoAnswer, true);
            [[fallthrough]];
        case Strike::NoStatus:
            sim().SetFault(kCard, Fault::NoStatus, true);
            if (open)
                Drain();
            break;
        case Strike::RefuseWrites:
            sim().SetFault(kCard, Fault::RefuseWrites, true);
            break;
        case Strike::Stall: {
            const std::size_t sent = sim().InputReportsSent(kCard);
            sim().SetFault(kCard, Fault::Stall, true);
            // A status sent after the fault proves the card's loop has
            // stopped reading (the first turn may still read).
            if (open) {
                ASSERT_TRUE(sim().WaitInputReportsSent(kCard, sent + 2, 5s));
            }
            break;
        }
        case Strike::Flood:
            sim().SetFault(kCard, Fault::Flood, true);
            break;
        }
    }

    // Staged with auto-flush off, for the flush cell.
    void Stage() {
        ASSERT_EQ(hidcard_set_auto_flush(kCard, 0), 1) << hidcard_last_error();
        ASSERT_EQ(hidcard_set_min_report_interval(kCard, 20), 0);
        ASSERT_EQ(hidcard_set_counter(kCard, 2, 7), 0);
        ASSERT_EQ(hidcard_set_digital_out(kCard, 3, 1), 0);
    }

    static std::int32_t Run(Op op) {
        static const std::uint8_t emptyOutput[8] = {hidcard::CMD_SET_OUTPUT};
        StatusBlock status;
        std::uint8_t raw[16];
        switch (op) {
        case Op::Open:
            return hidcard_open(kCard);
        case Op::QueryConfig1:
            return hidcard_query_config1(kCard);
        case Op::QueryOutput:
            return hidcard_query_output(kCard);
        case Op::QueryDebounce:
            return hidcard_query_counter_debounce(kCard);
        case Op::Recv:
            return hidcard_recv(kCard, &status);
        case Op::RecvRaw:
            return hidcard_recv_raw(kCard, raw);
        case Op::Poll:
            return hidcard_poll(kCard);
        case Op::SendRaw:
            return hidcard_send_raw(kCard, emptyOutput);
        case Op::SendUntilFull:
            for (int i = 0; i < 100000; ++i)
                if (hidcard_send_raw(kCard, emptyOutput) != 0)
                    return -1;
            return 0;
        case Op::Flush:
            return hidcard_flush(kCard);
        case Op::Reset:
            return hidcard_reset(kCard);
        case Op::Close:
            return hidcard_close(kCard);
        case Op::Exit:
            return hidcard_exit();
        }
        return -2;
    }
};

bool OneOf(const std::string &message, const std::vector<const char *> &formats) {
    for (const char *f : formats)
        if (message == Format(f, kCard))
            return true;
    return false;
}

TEST_P(FaultMatrix, CallEndsAsTheRulesSayAndTheCardRecovers) {
    const Cell &c = GetParam();
    StartBus({kCard});
    const Resources before = Resources::Now();

    const bool open = c.op != Op::Open;
    if (open) {
        ASSERT_EQ(hidcard_open(kCard), 0) << hidcard_last_error();
        if (c.op == Op::Flush)
            Stage();
    }
    Apply(c, open);
    if (HasFatalFailure())
        return;

    // Unplugged while the call sleeps: as soon as the card has the call's
    // query (a receive sends nothing, and the result is the same whenever
    // the unplug comes).
    std::thread unplug;
    if (c.strike == Strike::UnplugWhileWaiting) {
        sim().ClearReceived(kCard);
        const bool sends = c.op != Op::Recv && c.op != Op::RecvRaw;
        unplug = std::thread([this, sends] {
            if (sends)
                sim().WaitReceived(kCard, 1, 5s);
            sim().Unplug(kCard);
        });
    }

    const Stopwatch clock;
    const std::int32_t result = Run(c.op);
    const long long took = clock.Millis();
    const std::string message = hidcard_last_error();
    if (unplug.joinable())
        unplug.join();

    switch (c.result) {
    case Result::Zero:
        EXPECT_EQ(result, 0) << message;
        break;
    case Result::NotNegative:
        EXPECT_GE(result, 0) << message;
        break;
    case Result::Fails:
        EXPECT_EQ(result, -1);
        EXPECT_TRUE(OneOf(message, c.messages)) << "message: " << message;
        break;
    case Result::ZeroOrFails:
        EXPECT_TRUE(result == 0 || (result == -1 && OneOf(message, c.messages)))
            << result << ": " << message;
        break;
    }
    EXPECT_LE(took, BoundMillis(c.op)) << "the call took " << took << " ms";

    // What the next call finds (an open that failed leaves the card closed).
    const After after = c.op == Op::Open && result != 0 ? After::Closed : c.after;
    const std::int32_t next = hidcard_poll(kCard);
    const std::string nextMessage = hidcard_last_error();
    switch (after) {
    case After::Usable:
        EXPECT_GE(next, 0) << nextMessage;
        break;
    case After::Failed:
        // The card keeps the text of its first failure.
        EXPECT_EQ(next, -1);
        EXPECT_EQ(nextMessage, c.result == Result::Fails ? message : "") << nextMessage;
        break;
    case After::Closed:
        EXPECT_EQ(next, -1);
        EXPECT_EQ(nextMessage, Format(kNotOpen, kCard));
        break;
    }

    // The fault gone and the card plugged back: close, open, use, close.
    for (int f = 0; f < hidcardsim::kFaultCount; ++f)
        sim().SetFault(kCard, static_cast<Fault>(f), false);
    if (!sim().Plugged(kCard))
        sim().Plug(kCard);
    EXPECT_EQ(hidcard_close(kCard), after == After::Closed ? -1 : 0) << hidcard_last_error();
    ASSERT_EQ(hidcard_open(kCard), 0) << hidcard_last_error();
    EXPECT_EQ(hidcard_query_config1(kCard), 0) << hidcard_last_error();
    StatusBlock status;
    EXPECT_EQ(hidcard_recv(kCard, &status), 0) << hidcard_last_error();
    EXPECT_EQ(status.type, 1);
    EXPECT_EQ(hidcard_close(kCard), 0) << hidcard_last_error();
    EXPECT_EQ(hidcard_exit(), 0);
    EXPECT_TRUE(before.ComeBack()) << before << " before, " << Resources::Now() << " after";
}

INSTANTIATE_TEST_SUITE_P(Cells, FaultMatrix, ::testing::ValuesIn(Matrix()),
                         [](const ::testing::TestParamInfo<Cell> &cell) {
                             return std::string(Name(cell.param.strike)) + "_" +
                                    Name(cell.param.op);
                         });

// A flush cut short by an unplug between two of its reports: the card got
// whole flushes and then the first reports of one, in order; the call that
// failed returned -1, and every later call on the card fails with one text.
TEST_F(BusFixture, FlushCutByUnplugStopsAtTheFailedReport) {
    StartBus({kCard});
    ASSERT_EQ(hidcard_open(kCard), 0) << hidcard_last_error();
    ASSERT_EQ(hidcard_set_auto_flush(kCard, 0), 1);
    sim().ClearReceived(kCard);

    std::thread unplug([this] {
        sim().WaitReceived(kCard, 301, 10s); // in the middle of the 101st flush
        sim().Unplug(kCard);
    });
    std::int32_t result = 0;
    int flushes = 0;
    for (; flushes < 100000 && result == 0; ++flushes) {
        // Each flush: a configuration report, a counter report, an output
        // report.  Once the card has failed, the setters fail too.
        const bool staged = hidcard_set_min_report_interval(kCard, 10 + flushes % 1000) == 0 &&
                            hidcard_set_counter(kCard, 1, flushes) == 0 &&
                            hidcard_set_digital_out(kCard, 0, flushes & 1) == 0;
        result = staged ? hidcard_flush(kCard) : -1;
    }
    unplug.join();
    ASSERT_EQ(result, -1) << "the unplug never reached the flushes";
    const std::string message = hidcard_last_error();
    // A send to a card that went with reports unread sees the reset.
    EXPECT_TRUE(OneOf(message, {kBrokenPipe, kConnReset, kReadFailed})) << message;
    // The send and the reader fail at the same moment here; the card keeps
    // whichever text it stored first, and that one from then on.
    EXPECT_EQ(hidcard_flush(kCard), -1);
    const std::string kept = hidcard_last_error();
    EXPECT_TRUE(OneOf(kept, {kBrokenPipe, kConnReset, kReadFailed})) << kept;
    EXPECT_EQ(hidcard_poll(kCard), -1);
    EXPECT_EQ(hidcard_last_error(), kept);

    const auto got = sim().Received(kCard);
    const std::uint8_t codes[3] = {1, 5, 3};
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].size(), 9u);
        ASSERT_EQ(got[i][1], codes[i % 3]) << "report " << i;
        if (got[i][1] == 5) {
            EXPECT_EQ((got[i][3] << 8 | got[i][4]), static_cast<int>(i / 3 & 0xFFFF));
        }
    }
    EXPECT_LE(got.size(), static_cast<std::size_t>(flushes) * 3);
}

// Close while another thread sends to a card that stopped reading: close
// waits for that send, which gives up within its bound, and returns 0; the
// sender fails with its timeout or, if it was between two sends, with the
// card closed.
TEST_F(BusFixture, CloseDuringASendToAStalledCardEndsWithinTheSendBound) {
    StartBus({kCard});
    ASSERT_EQ(hidcard_open(kCard), 0) << hidcard_last_error();
    const std::size_t sent = sim().InputReportsSent(kCard);
    sim().SetFault(kCard, Fault::Stall, true);
    ASSERT_TRUE(sim().WaitInputReportsSent(kCard, sent + 2, 5s));

    std::string senderMessage;
    std::thread sender([&] {
        static const std::uint8_t empty[8] = {hidcard::CMD_SET_OUTPUT};
        while (hidcard_send_raw(kCard, empty) == 0) {
        }
        senderMessage = hidcard_last_error();
    });
    // Some sends have gone out (the card keeps them unread) before the close.
    ASSERT_TRUE(sim().WaitConnections(kCard, 2, 5s));
    std::this_thread::sleep_for(20ms);
    const Stopwatch clock;
    EXPECT_EQ(hidcard_close(kCard), 0) << hidcard_last_error();
    EXPECT_LE(clock.Millis(), 3000);
    sender.join();
    EXPECT_TRUE(OneOf(senderMessage, {kSendTimeout, kNotOpen})) << senderMessage;

    sim().SetFault(kCard, Fault::Stall, false);
    ASSERT_EQ(hidcard_open(kCard), 0) << hidcard_last_error();
    EXPECT_EQ(hidcard_query_output(kCard), 0) << hidcard_last_error();
}

} // namespace
} // namespace reltest
