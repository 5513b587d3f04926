// Cards that come back: a card with reconnect on that went away is opened
// again by the watch thread, read back, and given what the program set.
#include "hotplug.h"
#include "reader.h"

#include <cstring>

namespace hidcard {

namespace {

// What the program has set, as the record held it when the reconnect
// looked, and the record's version then.
struct Wanted {
    Config1 config;
    std::uint8_t digitalOut;
    std::uint16_t pwmOut[2];
    std::uint16_t debounceTime[kCounters];
    std::uint8_t setConfig, setDigital, setPwm, setDebounce, counterLoads;
    std::uint16_t counterLoad[kCounters];
    std::uint32_t version;
};

// The counters' last values before the card went, for
// HIDCARD_RECONNECT_COUNTERS (none when no status report came).
struct LastCounters {
    bool load = false;
    std::uint16_t value[kCounters] = {};
};

Wanted Snapshot(const CardRecord &r, const LastCounters &last) {
    Wanted w{};
    w.config = Config1{r.pwmMode, r.digitalMode, r.minReportInterval, r.maxReportInterval};
    w.digitalOut = r.digitalOut;
    memcpy(w.pwmOut, r.pwmOut, sizeof w.pwmOut);
    memcpy(w.debounceTime, r.debounceTime, sizeof w.debounceTime);
    w.setConfig = r.setConfig;
    w.setDigital = r.setDigital;
    w.setPwm = r.setPwm;
    w.setDebounce = r.setDebounce;
    w.counterLoads = r.counterLoads;
    memcpy(w.counterLoad, r.counterLoad, sizeof w.counterLoad);
    if (last.load) {
        // A load made while the card was away wins over the last value seen.
        for (int i = 0; i < kCounters; ++i)
            if (!(w.counterLoads & (1u << i)))
                w.counterLoad[i] = last.value[i];
        w.counterLoads = (1u << kCounters) - 1;
    }
    w.version = r.settingsVersion;
    return w;
}

// Sends what the program set; false at the first send that failed.
bool Apply(CardSlot &slot, int card, const Wanted &w) {
    auto send = [&](const OutputReport &r) {
        return SendReport(slot, card, r, Caller::Nested) == 0;
    };
    if (w.setConfig && !send(EncodeSetConfig1(w.config)))
        return false;
    for (int i = 0; i < kCounters; ++i) {
        const CounterChange change{.index = static_cast<std::uint8_t>(i),
                                   .loadValue = (w.counterLoads & (1u << i)) != 0,
                                   .value = w.counterLoad[i],
                                   .setDebounce = (w.setDebounce & (1u << i)) != 0,
                                   .debounceTime = w.debounceTime[i]};
        if ((change.loadValue || change.setDebounce) && !send(EncodeSetCounter(change)))
            return false;
    }
    if (!(w.setDigital | w.setPwm))
        return true;
    OutputChange out;
    out.digitalMask = w.setDigital;
    out.digitalValues = w.digitalOut & w.setDigital;
    out.pwmFlags = w.setPwm;
    out.pwm[0] = w.pwmOut[0];
    out.pwm[1] = w.pwmOut[1];
    return send(EncodeSetOutput(out));
}

// The card is back: what the program never set takes what the card
// answered, and calls go on.
void Commit(CardRecord &r) {
    const ReadBack &b = r.readBack;
    if (!r.setConfig) {
        r.pwmMode = b.config.pwmMode;
        r.digitalMode = b.config.digitalMode;
        r.minReportInterval = b.config.minReportInterval;
        r.maxReportInterval = b.config.maxReportInterval;
    }
    r.digitalOut = static_cast<std::uint8_t>((r.digitalOut & r.setDigital) |
                                             (b.outputs.digitalOut & ~r.setDigital));
    for (int p = 0; p < 2; ++p)
        if (!(r.setPwm & (1u << p)))
            r.pwmOut[p] = b.outputs.pwmOut[p];
    for (int i = 0; i < kCounters; ++i)
        if (!(r.setDebounce & (1u << i)))
            r.debounceTime[i] = b.debounceTime[i];
    r.counterLoads = 0;
    r.away = 0;
    ++r.reconnects;
}

// Re-applies until no flush changed the record meanwhile (a flush made
// while the card is away only updates the record); bounded, since a flush
// would have to land in each short window between the look and the commit.
bool Reapply(CardSlot &slot, int card, const LastCounters &last) {
    for (int round = 0; round < 1000; ++round) {
        Wanted w;
        {
            MutexLock lock(slot.cardLock);
            if (slot.rec.reconnectLost || slot.state != SlotState::Open)
                return false;
            w = Snapshot(slot.rec, last);
        }
        if (!Apply(slot, card, w))
            return false;
        MutexLock lock(slot.cardLock);
        if (slot.rec.reconnectLost || slot.state != SlotState::Open)
            return false;
        if (slot.rec.settingsVersion != w.version)
            continue;
        Commit(slot.rec);
        return true;
    }
    return false;
}

// Starts the new reader, unless close has begun meanwhile; its first
// report is marked as the first after the gap.
bool StartNewReader(CardSlot &slot) EXCLUDES(slot.cardLock) {
    MutexLock lock(slot.cardLock);
    if (slot.state != SlotState::Open)
        return false;
    slot.stopReader.store(0, std::memory_order_relaxed);
    slot.eventPoll.Watch(cardHandleRecv[slot.cardNumber].fd);
    slot.rec.events.gapPending = true;
    slot.rec.events.reconnects = slot.rec.reconnects + 1;
    return StartReader(slot) == 0;
}

} // namespace

void MarkAway(CardSlot &slot, std::uint32_t generation) {
    {
        MutexLock lock(slot.cardLock);
        // A send that failed on handles already replaced says nothing of
        // the card that is there now.
        if (slot.rec.readerFailed || slot.state != SlotState::Open ||
            generation != slot.handleGeneration)
            return;
        if (slot.rec.away) {
            // Gone again while a reconnect reads it back: that one fails.
            if (slot.rec.reconnecting)
                slot.rec.reconnectLost = 1;
        } else {
            slot.rec.away = 1;
        }
        // A device that went away reads as end of file for good: the event
        // descriptor watches it no longer, so an event loop does not spin.
        slot.eventPoll.Unwatch(cardHandleRecv[slot.cardNumber].fd);
    }
    WakeAll(slot); // queries that wait end with "away"
    MonitorWake();
}

bool WantsReconnect(int card) {
    CardSlot &slot = Slot(card);
    MutexLock lock(slot.cardLock);
    return slot.state == SlotState::Open && slot.rec.reconnect && slot.rec.away &&
           !slot.rec.reconnecting && !slot.rec.readerFailed;
}

// The slot counts as a call in progress throughout, so close waits for the
// attempt to end; close's marks make its queries fail at once.  Handles are
// swapped only while no send is in progress (the card is away: only the
// reconnect's own sends are made) and nobody leads (none may begin until the
// new reader starts).
bool Reconnect(int card) {
    CardSlot &slot = Slot(card);
    LastCounters last;
    {
        MutexLock lock(slot.cardLock);
        if (slot.state != SlotState::Open || !slot.rec.reconnect || !slot.rec.away ||
            slot.rec.reconnecting || slot.rec.readerFailed)
            return false;
        slot.rec.reconnecting = 1;
        slot.rec.reconnectLost = 0;
        ++slot.busy;
        slot.stopReader.store(1, std::memory_order_release); // nobody leads from now on
        WakeReaders(slot, card);
        while (slot.sending > 0 || slot.leading)
            slot.idle.Wait(slot.cardLock);
        slot.eventPoll.Unwatch(cardHandleRecv[card].fd);
        ++slot.handleGeneration; // failures of the old handles are stale from now on
        if ((slot.rec.reconnect & HIDCARD_RECONNECT_COUNTERS) && slot.rec.status.type) {
            last.load = true;
            memcpy(last.value, slot.rec.status.counter, sizeof last.value);
        }
    }
    DeviceWakeReader(cardHandleRecv[card], slot.readerWake);
    JoinReader(slot);
    DeviceClose(card);
    const bool back = slot.readerWake.Open() == 0 && OpenHandles(card) == 0 &&
                      StartNewReader(slot) && QueryAll(card) == 0 && Reapply(slot, card, last);
    {
        MutexLock lock(slot.cardLock);
        slot.rec.reconnecting = 0;
        if (!back)
            slot.eventPoll.Unwatch(cardHandleRecv[card].fd); // still away
        EndUse(slot);
    }
    WakeAll(slot);
    return back;
}

} // namespace hidcard

using namespace hidcard;

extern "C" {

int32_t hidcard_set_reconnect(int32_t card, int32_t flags) {
    EnsureInitialized();
    if (!ValidCard(card))
        return -1;
    if ((flags & ~(HIDCARD_RECONNECT | HIDCARD_RECONNECT_COUNTERS)) ||
        flags == HIDCARD_RECONNECT_COUNTERS) {
        SetError("Invalid reconnect flags %d", flags);
        return -1;
    }
    CardSlot &slot = Slot(card);
    MutexLock life(slot.lifeLock);
    {
        MutexLock lock(slot.cardLock);
        if (CardCheckLocked(slot, card, false, true) != 0)
            return -1;
    }
    const bool on = (flags & HIDCARD_RECONNECT) != 0;
    if (on && !slot.monitorUse) {
        if (MonitorAcquire() != 0)
            return -1;
        slot.monitorUse = true;
    }
    std::int32_t previous;
    {
        MutexLock lock(slot.cardLock);
        previous = slot.rec.reconnect;
        slot.rec.reconnect = flags;
    }
    if (!on && slot.monitorUse) {
        slot.monitorUse = false;
        MonitorRelease();
    }
    return previous;
}

int32_t hidcard_card_away(int32_t card) {
    CardSlot *slot = SlotOf(card, Caller::Outer);
    if (slot == nullptr)
        return -1;
    MutexLock lock(slot->cardLock);
    if (CardCheckLocked(*slot, card, false, true) != 0)
        return -1;
    return slot->rec.away ? 1 : 0;
}

} // extern "C"
