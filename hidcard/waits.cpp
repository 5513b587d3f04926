// The calls that wait for the card: status and raw receives, poll, and the
// three queries.
#include "cards.h"
#include "clock.h"
#include "reader.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>

namespace hidcard {

namespace {

constexpr int kQueryTimeoutMs = 1000;
constexpr int kReceiveTimeoutMs = 10000; // twice the longest report interval

// Waits (cardLock held on entry and on return, released while it sleeps or
// reads) until done(record) holds, the card fails or is closed, or the time
// is up (timeoutMs 0: the call does not wait at all).  Returns 0 when the
// caller may go on, -1 with the message set when the card check fails, and
// HIDCARD_NO_REPORT with timeoutMessage when the time is up.  A card that
// failed is reported whether or not the call had to wait.
//
// While it waits it leads when nobody else reads the device (reader.h):
// it reads the device itself, within its deadline, and stores what it reads
// as the reader would; otherwise it sleeps until whoever reads stores a
// report.  What the device holds queued counts first: a status receive
// answers with the newest status queued (as the reader would have stored
// every one), a receive of queued reports that does not wait drains them
// into the ring when the ring is empty.
//
// A receive waits through a card that is away (it may come back in time);
// a query ends at once with "away", except a reconnect's own.
template <typename Done>
int WaitFor(CardSlot &slot, std::int32_t card, WaitKind kind, Done done, int timeoutMs,
            const char *timeoutMessage, long spinNs, Away away) REQUIRES(slot.cardLock) {
    // The deadline is taken from the clock only once the call must wait: a
    // report already queued costs no clock reading but its time stamp.
    long long deadlineNs = 0;
    auto deadline = [&] {
        if (deadlineNs == 0)
            deadlineNs = NowNs() + timeoutMs * 1000000LL;
        return deadlineNs;
    };
    // Open's own queries, and every query during a flood, leave the reading
    // to the reader (see QueryAndWait).
    const bool askLead =
        kind != WAIT_QUERY_KIND ||
        (slot.state == SlotState::Open && !slot.backToBack.load(std::memory_order_relaxed));
    if (slot.readerReading && askLead)
        slot.wantLead = true;
    // A status receive drains what is queued; a take that does not wait,
    // from an empty ring, reads the one report it takes.
    if (kind == WAIT_STATUS_KIND ? timeoutMs == 0 || done(slot.rec)
                                 : kind == WAIT_RAW_KIND && timeoutMs == 0 && !done(slot.rec))
        Drain(slot, kind == WAIT_RAW_KIND ? 1 : kDrainMax);
    bool timedOut = false;
    bool led = false;
    long spin = spinNs; // the first sleep only watches
    // The call passed the card check; Opening here means open's own query.
    while (!done(slot.rec) && !slot.rec.readerFailed &&
           (slot.state == SlotState::Open || slot.state == SlotState::Opening) &&
           (away == Away::Ok || !slot.rec.away || slot.rec.reconnecting)) {
        if (timeoutMs == 0) {
            timedOut = true;
            break;
        }
        if (askLead && MayLead(slot)) {
            led = true; // the lead keeps the reader aside
            bool backlog = false;
            bool got = false;
            // After a backlog the next report is likely queued already.
            if (slot.leadState.readFirst)
                got = LeadRead(slot, kReadQueued, &backlog);
            if (!got && MayLead(slot))
                got = LeadRead(slot, deadline(), &backlog);
            if (!got) {
                // Nothing came in time (or the card failed or closed: the
                // loop's test sees that).
                if (NowNs() >= deadline()) {
                    timedOut = true;
                    break;
                }
                continue;
            }
            // A report that was queued already may have newer ones behind it.
            if (backlog && kind == WAIT_STATUS_KIND)
                Drain(slot, kDrainMax);
            continue;
        }
        if (!askLead)
            ResumeReader(slot); // nobody else may be reading
        else if (slot.readerReading)
            slot.wantLead = true;
        WakeWord &word = slot.wake[kind];
        ++slot.waiting[kind];
        const long long at = deadline();
        const timespec until{static_cast<time_t>(at / 1000000000LL),
                             static_cast<long>(at % 1000000000LL)};
        const bool inTime = Sleep(word, slot.cardLock, Seen(word), until, spin);
        spin = 0;
        --slot.waiting[kind];
        if (!inTime && !done(slot.rec)) {
            timedOut = true;
            break;
        }
    }
    // The lease is tens of milliseconds: the kernel's tick is fine enough,
    // and costs no clock reading on a call that took a queued report.
    if (askLead && !led)
        KeepAside(slot, CoarseNowNs());
    // Closed or failed meanwhile, or still away when nothing came.
    if (CardCheckLocked(slot, card, true, done(slot.rec)) != 0)
        return -1;
    if (timedOut) {
        SetError(timeoutMessage, card);
        return HIDCARD_NO_REPORT;
    }
    return 0;
}

// How long a receive watches for the next report before it sleeps: only
// while reports come back to back, when the next one is microseconds away.
long ReceiveSpin(const CardSlot &slot) {
    return slot.backToBack.load(std::memory_order_relaxed) ? 20000 : 0;
}
// A query's answer follows its send within tens of microseconds on a fast
// bus; watching that long costs less than a sleep and a wake-up.
constexpr long kQuerySpinNs = 50000;

const char kReportTimeout[] = "Timeout waiting for report of K8055 card number %d";
const char kAnswerTimeout[] = "Timeout waiting for answer of K8055 card number %d";
const char kNoReport[] = "No report waiting for K8055 card number %d";

// The timeout of a timed receive: 0 or positive, else -1 with its text.
bool ValidTimeout(std::int32_t timeoutMs) {
    if (timeoutMs >= 0)
        return true;
    SetError("Invalid timeout %d", timeoutMs);
    return false;
}

// The wait of the receives: the untimed calls wait 10 s and fail -1 when
// nothing came; the timed ones give HIDCARD_NO_REPORT.
struct ReceiveWait {
    std::int32_t timeoutMs;
    bool timed;
};

const char *TimeoutText(ReceiveWait w) {
    return w.timeoutMs == 0 ? kNoReport : kReportTimeout;
}

std::int32_t Outcome(int waited, ReceiveWait w) {
    return waited == HIDCARD_NO_REPORT && !w.timed ? -1 : waited;
}

// hidcard_recv and hidcard_recv_timeout: the next status report.
std::int32_t ReceiveStatus(std::int32_t card, StatusBlock *status, ReceiveWait w) {
    CardSlot *slot = SlotOf(card, Caller::Outer);
    if (slot == nullptr)
        return -1;
    CardWait use(*slot, card, Caller::Outer, Away::Ok);
    if (!use.ok() || !ValidTimeout(w.timeoutMs))
        return -1;
    CardRecord &rec = slot->rec;
    const std::uint32_t other = rec.seq[SEQ_OTHER];
    // A report of no known type ends the wait too; the status then stands
    // as it was.
    if (int waited = WaitFor(
            *slot, card, WAIT_STATUS_KIND,
            [&](const CardRecord &r) { return r.statusNew != 0 || r.seq[SEQ_OTHER] != other; },
            w.timeoutMs, TimeoutText(w), ReceiveSpin(*slot), Away::Ok);
        waited != 0)
        return Outcome(waited, w);
    if (status != nullptr)
        *status = rec.status;
    rec.statusNew = 0;
    return 0;
}

// hidcard_recv_raw, hidcard_recv_raw_timeout and hidcard_recv_event: the
// oldest queued report into out (may be null), the number the ring dropped
// before it into lost.  Several receivers may wait at once: each takes its
// own report, and one that finds the ring emptied by another goes on
// waiting.
std::int32_t ReceiveReport(std::int32_t card, QueuedReport *out, std::uint32_t *lost, ReceiveWait w,
                           bool (*check)(const void *), const void *arg) {
    CardSlot *slot = SlotOf(card, Caller::Outer);
    if (slot == nullptr)
        return -1;
    CardWait use(*slot, card, Caller::Outer, Away::Ok);
    if (!use.ok() || (check != nullptr && !check(arg)) || !ValidTimeout(w.timeoutMs))
        return -1;
    EventRing &ring = slot->rec.events;
    // A receive that finds the ring empty and nobody else waiting takes the
    // report that comes next itself, so the eventfd (armed already, and clear
    // with the ring empty) is left as it is: a report that this call reads
    // and takes, or is woken for and takes, makes no eventfd call.  A report
    // it does not take (another caller came and took one, or more came)
    // sets the eventfd when the call ends; meanwhile a poller misses only a
    // report that a waiting receive is about to take.
    const bool hold = ring.count == 0 && ring.armed && WaitingKinds(*slot) == 0;
    if (hold)
        HoldRing(ring);
    const int waited = WaitFor(
        *slot, card, WAIT_RAW_KIND, [](const CardRecord &r) { return r.events.count > 0; },
        w.timeoutMs, TimeoutText(w), ReceiveSpin(*slot), Away::Ok);
    const std::uint32_t dropped = waited == 0 ? TakeReport(ring, slot->eventReady, out) : 0;
    if (hold)
        ReleaseRing(ring, slot->eventReady);
    if (waited != 0)
        return Outcome(waited, w);
    if (lost != nullptr)
        *lost = dropped;
    return 0;
}

constexpr ReceiveWait kUntimed{kReceiveTimeoutMs, false};

// The size of the event record of library 1.1.0 (up to its report bytes);
// fields after it are filled when the caller's size covers them.
constexpr std::uint32_t kEventSize11 = offsetof(HidcardEvent, report) + 16;

// The caller's event record: not null, and at least as large as this
// library's, so every field it fills is the caller's.
bool EventFits(const void *arg) {
    const auto *event = static_cast<const HidcardEvent *>(arg);
    if (event == nullptr) {
        SetError("Invalid event record (NULL)");
        return false;
    }
    if (event->size < kEventSize11) {
        SetError("Invalid event record size %u (at least %u)", static_cast<unsigned>(event->size),
                 static_cast<unsigned>(kEventSize11));
        return false;
    }
    return true;
}

// Sends a query and waits until its answer has been stored: only the
// answer's own type ends the wait (a report of another type, known or not,
// leaves the values the caller is about to read unchanged).  The counter is
// read before the send, so an answer that comes at once is never missed, and
// the send is made without cardLock, so the reader stores meanwhile.
std::int32_t QueryAndWait(std::int32_t card, const OutputReport &query, ReportSeq answer,
                          Caller caller) {
    CardSlot *slot = SlotOf(card, caller);
    if (slot == nullptr)
        return -1;
    CardWait use(*slot, card, caller);
    if (!use.ok())
        return -1;
    const std::uint32_t before = slot->rec.seq[answer];
    // During a flood the reader reads while the query is sent and answered:
    // a caller that led would read nothing while it sends, and the card's
    // queue, full within a fraction of a millisecond, would lose the answer.
    if (slot->backToBack.load(std::memory_order_relaxed))
        ResumeReader(*slot);
    use.Unlock();
    const int sent = SendReport(*slot, card, query, caller);
    use.Lock();
    if (sent != 0)
        return -1;
    return WaitFor(
               *slot, card, WAIT_QUERY_KIND,
               [&](const CardRecord &r) { return r.seq[answer] != before; }, kQueryTimeoutMs,
               kAnswerTimeout, kQuerySpinNs, Away::Fail) == 0
               ? 0
               : -1;
}

} // namespace

int QueryAll(std::int32_t card) {
    return QueryAndWait(card, EncodeQuery(CMD_QUERY_CONFIG1), SEQ_CONFIG1, Caller::Nested) ||
                   QueryAndWait(card, EncodeQuery(CMD_QUERY_OUTPUT), SEQ_OUTPUT, Caller::Nested) ||
                   QueryAndWait(card, EncodeQuery(CMD_QUERY_COUNTER_DEBOUNCE), SEQ_DEBOUNCE,
                                Caller::Nested)
               ? -1
               : 0;
}

} // namespace hidcard

using namespace hidcard;

extern "C" {

int32_t hidcard_recv(int32_t card, StatusBlock *status) {
    return ReceiveStatus(card, status, kUntimed);
}

int32_t hidcard_recv_timeout(int32_t card, StatusBlock *status, int32_t timeout_ms) {
    return ReceiveStatus(card, status, {timeout_ms, true});
}

int32_t hidcard_recv_raw(int32_t card, uint8_t report[16]) {
    QueuedReport r;
    const std::int32_t rc = ReceiveReport(card, &r, nullptr, kUntimed, nullptr, nullptr);
    if (rc == 0 && report != nullptr)
        memcpy(report, r.bytes, kInputReportSize);
    return rc;
}

int32_t hidcard_recv_raw_timeout(int32_t card, uint8_t report[16], int32_t timeout_ms) {
    QueuedReport r;
    const std::int32_t rc = ReceiveReport(card, &r, nullptr, {timeout_ms, true}, nullptr, nullptr);
    if (rc == 0 && report != nullptr)
        memcpy(report, r.bytes, kInputReportSize);
    return rc;
}

int32_t hidcard_recv_event(int32_t card, HidcardEvent *event, int32_t timeout_ms) {
    QueuedReport r;
    std::uint32_t lost = 0;
    const std::int32_t rc = ReceiveReport(card, &r, &lost, {timeout_ms, true}, EventFits, event);
    if (rc != 0)
        return rc;
    event->type = r.bytes[0];
    memset(event->reserved1, 0, sizeof event->reserved1);
    event->timestampNs = r.timestampNs;
    event->sequence = r.sequence;
    event->lost = lost;
    event->reserved2 = 0;
    memcpy(event->report, r.bytes, kInputReportSize);
    if (event->size >= offsetof(HidcardEvent, reconnects) + sizeof event->reconnects) {
        event->flags = r.flags;
        event->reconnects = r.reconnects;
    }
    return 0;
}

int32_t hidcard_event_fd(int32_t card) {
    CardSlot *slot = SlotOf(card, Caller::Outer);
    if (slot == nullptr)
        return -1;
    MutexLock lock(slot->cardLock);
    // A failed card's descriptor stays valid (and readable) until close, an
    // away card's stays the same through its reconnect.
    if (slot->state != SlotState::Open) {
        SetError("K8055 card number %d not open", card);
        return -1;
    }
    if (!slot->eventPoll.IsOpen()) {
        if (int err = slot->eventPoll.Open(slot->eventReady); err != 0) {
            SetError("Failed to create cardEvent: %s", ErrorText(err));
            return -1;
        }
        // A device that is away, or whose handles a reconnect is replacing,
        // is watched once the reconnect has opened it again.
        if (MayWatchDevice(*slot))
            slot->eventPoll.Watch(cardHandleRecv[card].fd);
    }
    ArmRing(slot->rec.events, slot->eventReady);
    return slot->eventPoll.Fd();
}

int32_t hidcard_poll(int32_t card) {
    return ReadCard(card, [](const CardRecord &rec) { return rec.statusNew ? 1 : 0; });
}

int32_t hidcard_query_config1(int32_t card) {
    return QueryAndWait(card, EncodeQuery(CMD_QUERY_CONFIG1), SEQ_CONFIG1, Caller::Outer);
}

int32_t hidcard_query_output(int32_t card) {
    return QueryAndWait(card, EncodeQuery(CMD_QUERY_OUTPUT), SEQ_OUTPUT, Caller::Outer);
}

int32_t hidcard_query_counter_debounce(int32_t card) {
    return QueryAndWait(card, EncodeQuery(CMD_QUERY_COUNTER_DEBOUNCE), SEQ_DEBOUNCE, Caller::Outer);
}

} // extern "C"
