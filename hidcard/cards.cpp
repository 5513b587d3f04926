/*
 * Holds the card slots and the checks and use counts that let calls share a card with close. A
 * call finds its slot with SlotOf, passes CardCheckLocked under cardLock and raises busy; EndUse
 * lowers it again and wakes the waiters on idle when a closing card has no calls left. CardUse
 * gives the lock up between those steps, while CardWait keeps it except between its Unlock and
 * Lock.
 */
#include "cards.h"

#include <cstring>

namespace hidcard {

namespace {

// Constant-initialised, and never destroyed: the union's destructor does
// nothing, so no slot's lock or wake-up descriptor goes away at exit().
union Slots {
    CardSlot slot[kCards];
    constexpr Slots() : slot{} {}
    ~Slots() {}
};
constinit Slots cardSlots;

} // namespace

DeviceHandle cardHandleRecv[kCards];
DeviceHandle cardHandleSend[kCards];
std::atomic<int> initialized{0};
constinit Mutex frameLock;

CardSlot &Slot(int card) {
    return cardSlots.slot[card];
}

void InitLocked() {
    for (CardSlot &slot : cardSlots.slot) {
        MutexLock lock(slot.cardLock);
        // A slot in any other state keeps its record, which calls or an open in progress may be
        // using.
        if (slot.state == SlotState::Closed) {
            slot.rec = CardRecord{};
            slot.staged = CardStaging{};
        }
    }
    // Pairs with the acquire loads of the flag: a thread that reads 1 without taking frameLock
    // also sees the cleared records.
    initialized.store(1, std::memory_order_release);
}

bool RequireInitialized() {
    if (initialized.load(std::memory_order_acquire))
        return true;
    SetError("hidcard not initialized");
    return false;
}

bool ValidCard(std::int32_t card) {
    if (static_cast<std::uint32_t>(card) < kCards)
        return true;
    SetError("Invalid K8055 card number %d", card);
    return false;
}

void EnsureInitialized() {
    if (initialized.load(std::memory_order_acquire))
        return;
    MutexLock lock(frameLock);
    // Another thread may have initialised the library while this one waited for frameLock; the
    // lock already gives the ordering, so a relaxed load is enough.
    if (!initialized.load(std::memory_order_relaxed))
        InitLocked();
}

int CardCheckLocked(const CardSlot &slot, std::int32_t card, bool opening, bool awayOk) {
    if (slot.state != SlotState::Open && !(opening && slot.state == SlotState::Opening)) {
        SetError("K8055 card number %d not open", card);
        return -1;
    }
    // Tested before away, so a card that is both reports the stored failure.
    if (slot.rec.readerFailed) {
        SetErrorText(slot.rec.errorMessage);
        return -1;
    }
    if (slot.rec.away && !awayOk && !(opening && slot.rec.reconnecting)) {
        SetError("K8055 card number %d away", card);
        return -1;
    }
    return 0;
}

CardSlot *SlotOf(std::int32_t card, Caller caller) {
    if (caller == Caller::Outer)
        EnsureInitialized();
    return ValidCard(card) ? &Slot(card) : nullptr;
}

// The end of a call in progress: close may go on once none is left.
void EndUse(CardSlot &slot) {
    if (--slot.busy == 0 && slot.state == SlotState::Closing)
        slot.idle.Broadcast();
}

CardUse::CardUse(std::int32_t card, Caller caller, Away away) : card_(card) {
    CardSlot *slot = SlotOf(card, caller);
    if (slot == nullptr)
        return;
    MutexLock lock(slot->cardLock);
    if (CardCheckLocked(*slot, card, caller == Caller::Nested, away == Away::Ok) != 0)
        return;
    // Counted under the same hold of cardLock as the check, so the state cannot change to Closing
    // between the two.
    ++slot->busy;
    slot_ = slot;
}

CardUse::~CardUse() {
    if (slot_ == nullptr)
        return;
    MutexLock lock(slot_->cardLock);
    EndUse(*slot_);
}

CardWait::CardWait(CardSlot &slot, std::int32_t card, Caller caller, Away away) : slot_(slot) {
    slot_.cardLock.Lock();
    ok_ = CardCheckLocked(slot_, card, caller == Caller::Nested, away == Away::Ok) == 0;
    if (ok_)
        ++slot_.busy;
}

// The lock must be held here, so a caller that used Unlock has to call Lock again before the
// object goes. A failed check raised no count, so only the lock is released.
CardWait::~CardWait() {
    if (ok_)
        EndUse(slot_);
    slot_.cardLock.Unlock();
}

void CardWait::Unlock() {
    slot_.cardLock.Unlock();
}

void CardWait::Lock() {
    slot_.cardLock.Lock();
}

void WakeAll(CardSlot &slot) {
    for (auto &word : slot.wake)
        Notify(word);
    slot.standby.Broadcast(); // a reader aside sees the card fail or close
}

void MarkFailed(CardSlot &slot) {
    {
        MutexLock lock(slot.cardLock);
        if (!slot.rec.readerFailed) {
            // The text goes through "%s" so that a percent sign in it is not read as a format, and
            // is cut to fit kErrorSize.
            snprintf(slot.rec.errorMessage, kErrorSize, "%s", LastError());
            slot.rec.readerFailed = 1;
            FinishRing(slot.rec.events, slot.eventReady);
        } else {
            // The card failed before (the reader saw it go): the caller gets
            // the text that every later call gets too.
            SetErrorText(slot.rec.errorMessage);
        }
    }
    // Called after cardLock is released, so the woken threads do not run straight into a lock
    // still held here.
    WakeAll(slot);
}

} // namespace hidcard
