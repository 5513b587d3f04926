#include "reader.h"

#include "clock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace hidcard {

unsigned StoreReport(CardRecord &rec, const ReadyFd &ready, const std::uint8_t *report,
                     long long timestampNs) {
    PushReport(rec.events, ready, report, static_cast<std::uint64_t>(timestampNs));

    unsigned ends = 1u << WAIT_RAW_KIND;
    switch (report[0]) {
    case REPORT_STATUS:
        rec.status = DecodeStatus(report);
        rec.statusNew = 1;
        ++rec.seq[SEQ_STATUS];
        return ends | 1u << WAIT_STATUS_KIND;
    case REPORT_CONFIG1: {
        Config1 c = DecodeConfig1Answer(report);
        ++rec.seq[SEQ_CONFIG1];
        if (rec.reconnecting) {
            // A reconnect's read-back: the current values keep what the
            // program set until the reconnect has re-applied it.
            rec.readBack.config = c;
            return ends | 1u << WAIT_QUERY_KIND;
        }
        rec.pwmMode = c.pwmMode;
        rec.digitalMode = c.digitalMode;
        rec.minReportInterval = c.minReportInterval;
        rec.maxReportInterval = c.maxReportInterval;
        return ends | 1u << WAIT_QUERY_KIND;
    }
    case REPORT_OUTPUT: {
        OutputLevels l = DecodeOutputAnswer(report);
        ++rec.seq[SEQ_OUTPUT];
        if (rec.reconnecting) {
            rec.readBack.outputs = l;
            return ends | 1u << WAIT_QUERY_KIND;
        }
        rec.digitalOut = l.digitalOut;
        rec.pwmOut[0] = l.pwmOut[0];
        rec.pwmOut[1] = l.pwmOut[1];
        return ends | 1u << WAIT_QUERY_KIND;
    }
    case REPORT_COUNTER_DEBOUNCE:
        DecodeDebounceAnswer(report,
                             rec.reconnecting ? rec.readBack.debounceTime : rec.debounceTime);
        ++rec.seq[SEQ_DEBOUNCE];
        return ends | 1u << WAIT_QUERY_KIND;
    default:
        // A report of no known type ends status waits too (the status then
        // stands as it was), but never a query: it is no query's answer.
        ++rec.seq[SEQ_OTHER];
        return ends | 1u << WAIT_STATUS_KIND;
    }
}

// The reader's end on a failed read: the card is failed from now on, unless
// it is being closed, and every waiter wakes to see it.  With reconnect on,
// a device that went away leaves the card away instead.  A caller's failed
// read of the device ends the same way.
static void ReaderFailed(CardSlot &slot, const char *message, bool gone, std::uint32_t generation)
    EXCLUDES(slot.cardLock) {
    {
        MutexLock lock(slot.cardLock);
        if (gone && slot.rec.reconnect) {
            lock.Unlock();
            MarkAway(slot, generation);
            return;
        }
        if (slot.stopReader.load(std::memory_order_relaxed) == 0 && !slot.rec.readerFailed) {
            snprintf(slot.rec.errorMessage, kErrorSize, "%s", message);
            slot.rec.readerFailed = 1;
            FinishRing(slot.rec.events, slot.eventReady);
        }
    }
    WakeAll(slot);
}

unsigned WaitingKinds(const CardSlot &slot) {
    unsigned kinds = 0;
    for (int kind = 0; kind < kWaitKinds; ++kind)
        if (slot.waiting[kind] > 0)
            kinds |= 1u << kind;
    return kinds;
}

namespace {

constexpr long kBackToBackNs = 50000;
// How long the reader stays aside after a caller last read the card or
// took a report: a caller in a receive loop is back long before; one that
// went away leaves the reader to read again within this, well inside the
// kernel's queue of reports.
constexpr long long kLeaseNs = 40'000'000;
// Larger than any report, so a report of the wrong size shows its true
// length (the sim bus also reports a truncated packet's length).
constexpr std::size_t kReadBuffer = 4096 + 1;
// What one read of the device gave.
enum class Got { Report, Nothing, Stop, Failed };

// Tells a read's result apart (cardLock held): Failed fills message and
// gone (the device went away).
Got Classify(const CardSlot &slot, ssize_t n, int error, char *message, bool &gone)
    REQUIRES(slot.cardLock) {
    const int card = slot.cardNumber;
    if (n == kWouldBlock)
        return Got::Nothing;
    if (n == 0 || slot.stopReader.load(std::memory_order_acquire) != 0)
        return Got::Stop; // close woke it, or a read failed because of close
    if (n < 0) {
        errno = error;
        gone = DeviceGone(error);
        FormatError(message, "ReadFile() failed for card %d - %s", card, ErrorString());
        return Got::Failed;
    }
    if (n != static_cast<ssize_t>(kReadSize)) {
        FormatError(message, "Short read from card %d - expected %d but got %d", card,
                    static_cast<int>(kReadSize), static_cast<int>(n));
        return Got::Failed;
    }
    return Got::Report;
}

// A query's answer: it comes because a caller asked for it.
bool IsAnswer(std::uint8_t type) {
    return type == REPORT_CONFIG1 || type == REPORT_OUTPUT || type == REPORT_COUNTER_DEBOUNCE;
}

// Stores a report read at the time at; returns the kinds with a waiter that
// it ends.
unsigned Store(CardSlot &slot, const std::uint8_t *report, long long at) REQUIRES(slot.cardLock) {
    // Waiters spin briefly instead of sleeping only while reports come
    // back to back (a flood), never at a card's usual pace.  Only the
    // reports the card sends of its own start a flood: the answers of a
    // quick loop of queries come tens of microseconds apart too, but one per
    // query, so they never fill the device's queue.  An answer long after
    // the card's last report of its own ends one.
    const bool soon = at - slot.lastReportNs < kBackToBackNs;
    if (!IsAnswer(report[0])) {
        slot.backToBack.store(soon, std::memory_order_relaxed);
        slot.lastReportNs = at;
    } else if (!soon) {
        slot.backToBack.store(false, std::memory_order_relaxed);
    }
    return StoreReport(slot.rec, slot.eventReady, report, at) & WaitingKinds(slot);
}

// Woken with cardLock released, so the woken caller does not block on it
// at once.
void NotifyKinds(CardSlot &slot, unsigned kinds) REQUIRES(slot.cardLock) {
    if (kinds == 0)
        return;
    slot.cardLock.Unlock();
    for (int kind = 0; kind < kWaitKinds; ++kind)
        if (kinds & (1u << kind))
            Notify(slot.wake[kind]);
    slot.cardLock.Lock();
}

timespec At(long long ns) {
    return timespec{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
}

} // namespace

bool MayLead(const CardSlot &slot) {
    return !slot.leading && !slot.readerReading &&
           slot.stopReader.load(std::memory_order_relaxed) == 0 && !slot.rec.readerFailed &&
           (slot.state == SlotState::Open || slot.state == SlotState::Opening) &&
           (!slot.rec.away || slot.rec.reconnecting);
}

namespace {

// One read of the device by whoever holds the lead (leadState is its own):
// the result, the errno and the time it ended.
struct LedRead {
    ssize_t n;
    int error;
    long long at;
    bool backlog;
};

LedRead ReadLed(CardSlot &slot, long long deadlineNs, std::uint8_t *buf, std::size_t size) {
    LedRead r;
    r.n = DeviceRead(cardHandleRecv[slot.cardNumber], slot.readerWake, slot.leadState, buf, size,
                     deadlineNs);
    r.error = errno;
    r.at = NowNs();
    r.backlog = slot.leadState.readFirst;
    return r;
}

} // namespace

bool LeadRead(CardSlot &slot, long long deadlineNs, bool *backlog) {
    const std::uint32_t generation = slot.handleGeneration;
    std::uint8_t buf[kReadBuffer];
    // A read that may wait is made with cardLock released; one of a report
    // queued already takes microseconds and keeps it, so nobody else ever
    // sees that lead.  The handles stay as they are while somebody leads:
    // close and a reconnect wait for the lead to be given back.
    LedRead r;
    if (deadlineNs == kReadQueued) {
        r = ReadLed(slot, deadlineNs, buf, sizeof buf);
    } else {
        slot.leading = true;
        slot.cardLock.Unlock();
        r = ReadLed(slot, deadlineNs, buf, sizeof buf);
        slot.cardLock.Lock();
        slot.leading = false;
        if (slot.stopReader.load(std::memory_order_relaxed) != 0)
            slot.idle.Broadcast(); // close or a reconnect waits for the lead
    }
    if (backlog != nullptr)
        *backlog = r.backlog;
    slot.leftNs = r.at;
    char message[kErrorSize];
    bool gone = false;
    const Got got = Classify(slot, r.n, r.error, message, gone);
    if (got == Got::Failed) {
        slot.cardLock.Unlock();
        ReaderFailed(slot, message, gone, generation);
        slot.cardLock.Lock();
        return false;
    }
    if (got == Got::Report)
        Store(slot, buf + 1, r.at);
    // Every waiter wakes: the ones the report concerns take it, and one of
    // the others leads next.
    NotifyKinds(slot, WaitingKinds(slot));
    return got == Got::Report;
}

void Drain(CardSlot &slot, int max) {
    // A drain alone keeps the reader aside no longer: it reads again once
    // nobody has waited or taken a report for a lease.
    const long long left = slot.leftNs;
    for (int i = 0; i < max && MayLead(slot); ++i)
        if (!LeadRead(slot, kReadQueued))
            break;
    slot.leftNs = left;
}

void DrainIfAside(CardSlot &slot) {
    Drain(slot, kDrainMax);
}

bool MayWatchDevice(const CardSlot &slot) {
    return slot.stopReader.load(std::memory_order_relaxed) == 0 &&
           (!slot.rec.away || slot.rec.reconnecting);
}

void KeepAside(CardSlot &slot, long long now) {
    if (slot.readerReading)
        slot.wantLead = true;
    else
        slot.leftNs = now;
}

void ResumeReader(CardSlot &slot) {
    if (slot.readerReading || slot.leading)
        return;
    slot.leftNs = -kLeaseNs;
    slot.standby.Broadcast();
}

void WakeReaders(CardSlot &slot, int card) {
    slot.standby.Broadcast();
    if (slot.leading)
        DeviceWakeReader(cardHandleRecv[card], slot.readerWake);
}

void *ReaderMain(void *arg) {
    CardSlot &slot = *static_cast<CardSlot *>(arg);
    const DeviceHandle handle = cardHandleRecv[slot.cardNumber];
    std::uint8_t buf[kReadBuffer];
    char message[kErrorSize];
    ReadState state;
    MutexLock lock(slot.cardLock);
    const std::uint32_t generation = slot.handleGeneration; // of the handles this reader reads
    while (slot.stopReader.load(std::memory_order_acquire) == 0 && !slot.rec.readerFailed) {
        const long long now = NowNs();
        if (slot.leading || now < slot.leftNs + kLeaseNs) {
            // Aside: a caller reads the card, or did a moment ago.  A caller
            // that takes reports more slowly than the card sends them, yet
            // often enough to keep the reader aside, would leave them queued
            // in the device, whose queue drops the newest once full: at each
            // look the reader moves what is queued into the ring, which keeps
            // the newest and counts what it drops, as when it reads.
            if (!slot.leading)
                Drain(slot, kDrainMax);
            slot.standby.WaitUntil(slot.cardLock,
                                   At((slot.leading ? now : slot.leftNs) + kLeaseNs));
            continue;
        }
        slot.readerReading = true;
        lock.Unlock();
        const ssize_t n = DeviceRead(handle, slot.readerWake, state, buf, sizeof buf, kReadForever);
        const int error = errno;
        const long long at = NowNs();
        lock.Lock();
        slot.readerReading = false;
        bool gone = false;
        const Got got = Classify(slot, n, error, message, gone);
        if (got == Got::Stop)
            break;
        if (got == Got::Failed) {
            lock.Unlock();
            ReaderFailed(slot, message, gone, generation);
            return nullptr;
        }
        unsigned wake = Store(slot, buf + 1, at);
        if (slot.wantLead) {
            // A caller asked for the lead: aside from now on, and every
            // waiter wakes, so one of them leads.
            slot.wantLead = false;
            slot.leftNs = at;
            wake |= WaitingKinds(slot);
        }
        NotifyKinds(slot, wake);
    }
    return nullptr;
}

} // namespace hidcard
