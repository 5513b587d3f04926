// The calls that wait for the card: status and raw receives, poll, and the
// three queries.
#include "cards.h"
#include "clock.h"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace hidcard {

namespace {

constexpr int kQueryTimeoutMs = 1000;
constexpr int kReceiveTimeoutMs = 10000; // twice the longest report interval

// Waits (cardLock held on entry and on return, released while it waits)
// until done() holds, the card fails or is closed, or the time is up.
// Returns 0 when the caller may go on, -1 with the message set otherwise.  A
// card that failed is reported whether or not the call had to wait.
template <typename Done>
int WaitFor(CardSlot &slot, std::int32_t card, WaitKind kind, Done done, int timeoutMs,
            const char *timeoutMessage, long spinNs) {
    const timespec deadline = DeadlineIn(timeoutMs);
    bool timedOut = false;
    // The call passed the card check; Opening here means open's own query.
    while (!done() && !slot.rec.readerFailed &&
           (slot.state == SlotState::Open || slot.state == SlotState::Opening)) {
        WakeWord &word = slot.wake[kind];
        const std::uint32_t seen = word.value.load(std::memory_order_relaxed);
        ++slot.waiting[kind];
        pthread_mutex_unlock(&slot.cardLock);
        const bool inTime = WaitWord(word, seen, deadline, spinNs);
        pthread_mutex_lock(&slot.cardLock);
        --slot.waiting[kind];
        if (!inTime && !done()) {
            timedOut = true;
            break;
        }
    }
    if (CardCheckLocked(slot, card, true) != 0) // closed or failed meanwhile
        return -1;
    if (timedOut) {
        SetError(timeoutMessage, card);
        return -1;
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

} // namespace

// Sends a query and waits until its answer has been stored: only the
// answer's own type ends the wait (a report of another type, known or not,
// leaves the values the caller is about to read unchanged).  The counter is
// read before the send, so an answer that comes at once is never missed, and
// the send is made without cardLock, so the reader stores meanwhile.
std::int32_t hidcard_send_wait(std::int32_t card, const OutputReport &query, ReportSeq answer,
                               CardUse::Mode mode) {
    CardUse use(card, mode, CardUse::Locked);
    if (!use.ok())
        return -1;
    CardSlot &slot = use.slot();
    const std::uint32_t before = slot.rec.seq[answer];
    use.Unlock();
    if (SendReport(use, query) != 0)
        return -1;
    use.Relock();
    return WaitFor(
        slot, card, WAIT_QUERY_KIND, [&] { return slot.rec.seq[answer] != before; },
        kQueryTimeoutMs, kAnswerTimeout, kQuerySpinNs);
}

int QueryAll(std::int32_t card) {
    return hidcard_send_wait(card, EncodeQuery(CMD_QUERY_CONFIG1), SEQ_CONFIG1, CardUse::Nested) ||
                   hidcard_send_wait(card, EncodeQuery(CMD_QUERY_OUTPUT), SEQ_OUTPUT,
                                     CardUse::Nested) ||
                   hidcard_send_wait(card, EncodeQuery(CMD_QUERY_COUNTER_DEBOUNCE), SEQ_DEBOUNCE,
                                     CardUse::Nested)
               ? -1
               : 0;
}

} // namespace hidcard

using namespace hidcard;

extern "C" {

int32_t hidcard_recv(int32_t card, StatusBlock *status) {
    CardUse use(card, CardUse::Outer, CardUse::Locked);
    if (!use.ok())
        return -1;
    CardSlot &slot = use.slot();
    const std::uint32_t other = slot.rec.seq[SEQ_OTHER];
    // A report of no known type ends the wait too; the status then stands
    // as it was.
    if (WaitFor(
            slot, card, WAIT_STATUS_KIND,
            [&] { return slot.rec.statusNew != 0 || slot.rec.seq[SEQ_OTHER] != other; },
            kReceiveTimeoutMs, kReportTimeout, ReceiveSpin(slot)) != 0)
        return -1;
    if (status != nullptr)
        *status = slot.rec.status;
    slot.rec.statusNew = 0;
    return 0;
}

int32_t hidcard_recv_raw(int32_t card, uint8_t report[16]) {
    CardUse use(card, CardUse::Outer, CardUse::Locked);
    if (!use.ok())
        return -1;
    CardSlot &slot = use.slot();
    // Several raw receivers may wait at once: each takes its own report, and
    // one that finds the ring emptied by another goes on waiting.
    if (WaitFor(
            slot, card, WAIT_RAW_KIND, [&] { return slot.rec.rawCount > 0; }, kReceiveTimeoutMs,
            kReportTimeout, ReceiveSpin(slot)) != 0)
        return -1;
    CardStatus &rec = slot.rec;
    if (report != nullptr)
        memcpy(report, rec.rawQueue[rec.rawRead], kInputReportSize);
    --rec.rawCount;
    rec.rawRead = (rec.rawRead + 1) % kRawSlots;
    return 0;
}

int32_t hidcard_poll(int32_t card) {
    return ReadCard(card, [](const CardStatus &rec) { return rec.statusNew ? 1 : 0; });
}

int32_t hidcard_query_config1(int32_t card) {
    return hidcard_send_wait(card, EncodeQuery(CMD_QUERY_CONFIG1), SEQ_CONFIG1, CardUse::Outer);
}

int32_t hidcard_query_output(int32_t card) {
    return hidcard_send_wait(card, EncodeQuery(CMD_QUERY_OUTPUT), SEQ_OUTPUT, CardUse::Outer);
}

int32_t hidcard_query_counter_debounce(int32_t card) {
    return hidcard_send_wait(card, EncodeQuery(CMD_QUERY_COUNTER_DEBOUNCE), SEQ_DEBOUNCE,
                             CardUse::Outer);
}

} // extern "C"
