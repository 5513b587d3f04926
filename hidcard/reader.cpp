#include "reader.h"

#include "clock.h"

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
// a device that went away leaves the card away instead.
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

namespace {
constexpr long kBackToBackNs = 50000;
}

void *ReaderMain(void *arg) {
    CardSlot &slot = *static_cast<CardSlot *>(arg);
    const int card = slot.cardNumber;
    const DeviceHandle handle = cardHandleRecv[card];
    std::uint32_t generation; // of the handles this reader reads
    {
        MutexLock lock(slot.cardLock);
        generation = slot.handleGeneration;
    }
    // Larger than any report, so a report of the wrong size shows its true
    // length (the sim bus also reports a truncated packet's length).
    std::uint8_t buf[4096 + 1];
    char message[kErrorSize];
    ReadState state;
    long long last = 0;
    while (slot.stopReader.load(std::memory_order_acquire) == 0) {
        ssize_t n = DeviceRead(handle, slot.readerWake, state, buf, sizeof buf);
        // Waiters spin briefly instead of sleeping only while reports come
        // back to back (a flood), never at a card's usual pace.
        const long long now = NowNs();
        slot.backToBack.store(now - last < kBackToBackNs, std::memory_order_relaxed);
        last = now;
        if (n == 0 || slot.stopReader.load(std::memory_order_acquire) != 0)
            break; // close woke us, or a read failed because of close
        if (n < 0) {
            const int error = errno;
            FormatError(message, "ReadFile() failed for card %d - %s", card, ErrorString());
            ReaderFailed(slot, message, DeviceGone(error), generation);
            break;
        }
        if (n != static_cast<ssize_t>(kReadSize)) {
            FormatError(message, "Short read from card %d - expected %d but got %d", card,
                        static_cast<int>(kReadSize), static_cast<int>(n));
            ReaderFailed(slot, message, false, generation);
            break;
        }
        unsigned wake = 0;
        {
            MutexLock lock(slot.cardLock);
            unsigned ends = StoreReport(slot.rec, slot.eventReady, buf + 1, now);
            for (int kind = 0; kind < kWaitKinds; ++kind)
                if ((ends & (1u << kind)) && slot.waiting[kind] > 0)
                    wake |= 1u << kind;
        }
        // Woken after the lock is released, so the woken caller does not
        // block on it at once; only kinds with a waiter are woken.
        for (int kind = 0; kind < kWaitKinds; ++kind)
            if (wake & (1u << kind))
                Notify(slot.wake[kind]);
    }
    return nullptr;
}

} // namespace hidcard
