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
pthread_mutex_t frameLock = PTHREAD_MUTEX_INITIALIZER;

CardSlot &Slot(int card) {
    return cardSlots.slot[card];
}

void ClearRecords() {
    for (CardSlot &slot : cardSlots.slot) {
        Lock lock(slot.cardLock);
        if (slot.state == SlotState::Closed)
            memset(&slot.rec, 0, sizeof slot.rec);
    }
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
    Lock lock(frameLock);
    if (!initialized.load(std::memory_order_relaxed)) {
        ClearRecords();
        initialized.store(1, std::memory_order_release);
    }
}

int CardCheckLocked(const CardSlot &slot, std::int32_t card, bool opening) {
    if (slot.state != SlotState::Open && !(opening && slot.state == SlotState::Opening)) {
        SetError("K8055 card number %d not open", card);
        return -1;
    }
    if (slot.rec.readerFailed) {
        SetErrorText(slot.rec.errorMessage);
        return -1;
    }
    return 0;
}

CardUse::CardUse(std::int32_t card, Mode mode, Hold hold) : card_(card) {
    if (mode == Outer)
        EnsureInitialized();
    if (!ValidCard(card))
        return;
    CardSlot &slot = Slot(card);
    pthread_mutex_lock(&slot.cardLock);
    if (CardCheckLocked(slot, card, mode == Nested) != 0) {
        pthread_mutex_unlock(&slot.cardLock);
        return;
    }
    ++slot.busy;
    slot_ = &slot;
    locked_ = hold == Locked;
    if (!locked_)
        pthread_mutex_unlock(&slot.cardLock);
}

CardUse::~CardUse() {
    if (slot_ == nullptr)
        return;
    if (!locked_)
        pthread_mutex_lock(&slot_->cardLock);
    if (--slot_->busy == 0 && slot_->state == SlotState::Closing)
        pthread_cond_signal(&slot_->idle);
    pthread_mutex_unlock(&slot_->cardLock);
}

void CardUse::Unlock() {
    locked_ = false;
    pthread_mutex_unlock(&slot_->cardLock);
}

void CardUse::Relock() {
    pthread_mutex_lock(&slot_->cardLock);
    locked_ = true;
}

void WakeAll(CardSlot &slot) {
    for (auto &word : slot.wake)
        Notify(word);
}

void MarkFailed(CardSlot &slot) {
    {
        Lock lock(slot.cardLock);
        if (!slot.rec.readerFailed) {
            snprintf(slot.rec.errorMessage, kErrorSize, "%s", LastError());
            slot.rec.readerFailed = 1;
        } else {
            // The card failed before (the reader saw it go): the caller gets
            // the text that every later call gets too.
            SetErrorText(slot.rec.errorMessage);
        }
    }
    WakeAll(slot);
}

} // namespace hidcard
