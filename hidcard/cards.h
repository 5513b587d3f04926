// The per-card records and the locks that make them safe to share between
// the callers' threads and each card's reader thread.
#pragma once

#include "device.h"
#include "error.h"
#include "hidcard/hidcard.h"
#include "protocol.h"
#include "wake.h"

#include <atomic>
#include <cstdint>
#include <pthread.h>

namespace hidcard {

inline constexpr int kCards = 4;
inline constexpr int kRawSlots = 32;

// What a waiting caller waits for; each kind sleeps on its own wake-up word,
// so a report wakes only the callers it concerns.
enum WaitKind { WAIT_STATUS_KIND, WAIT_RAW_KIND, WAIT_QUERY_KIND, kWaitKinds };

// Counters of stored reports by type, which a waiter compares with the
// value it saw before it began to wait.
enum ReportSeq { SEQ_STATUS, SEQ_CONFIG1, SEQ_OUTPUT, SEQ_DEBOUNCE, SEQ_OTHER, kSeqs };

// The card's record: cleared by init and by every open.  Fields written by
// the reader thread are guarded by the slot's cardLock; the staged values
// and pending marks belong to the one thread that stages and flushes.
struct CardStatus {
    std::int32_t cardNumber;
    std::uint8_t configPending;
    std::uint8_t outputPending;
    std::uint8_t counterPending[kCounters];

    // Current values: what the card is taken to have (cardLock).
    std::uint8_t pwmMode;
    std::uint16_t pwmOut[2];
    std::uint16_t digitalMode;
    std::uint8_t digitalOut;
    std::uint16_t minReportInterval;
    std::uint16_t maxReportInterval;
    std::uint16_t debounceTime[kCounters];

    // Staged values, sent by the next flush.
    std::uint8_t newPwmMode;
    std::uint8_t newPwmMask;
    std::uint16_t newPwmOut[2];
    std::uint16_t newDigitalMode;
    std::uint8_t newDigitalMask;
    std::uint8_t newDigitalOut;
    std::uint16_t newMinReportInterval;
    std::uint16_t newMaxReportInterval;
    std::uint16_t newCounter[kCounters];
    std::uint16_t newDebounceTime[kCounters];

    std::int32_t autoFlush; // cardLock: the getter may run on another thread

    // Failure state (cardLock).
    std::int32_t readerFailed;
    char errorMessage[kErrorSize];

    // What the reader stores (cardLock).
    std::int32_t statusNew;
    StatusBlock status;
    std::uint8_t rawQueue[kRawSlots][kInputReportSize];
    std::int32_t rawWrite;
    std::int32_t rawRead;
    std::int32_t rawCount;
    std::uint32_t seq[kSeqs];
};

// Opening: open is reading the card's settings back; only open's own
// queries may use the card then, so no other thread stages into the record
// while open copies the settings into it.  Inherited: in a child made by
// fork(), a card of the parent's; it counts as not open, and only its
// descriptors (the child's copies) are left to release.
enum class SlotState : std::uint8_t { Closed, Opening, Open, Closing, Inherited };

// One card slot: its locks live as long as the process, outside the record
// that open clears, so a call racing a close never meets a destroyed lock.
// Statically initialised and trivially destructible: nothing is destroyed
// at process exit, so exit() with cards open neither hangs nor aborts.
// Timed waits use the monotonic clock.
struct CardSlot {
    pthread_mutex_t cardLock = PTHREAD_MUTEX_INITIALIZER;
    WakeWord wake[kWaitKinds];                            // waiters sleep here, by kind
    pthread_cond_t idle = PTHREAD_COND_INITIALIZER;       // close waits here for calls in progress
    pthread_mutex_t lifeLock = PTHREAD_MUTEX_INITIALIZER; // serialises open and close
    CardStatus rec;
    SlotState state = SlotState::Closed;
    int waiting[kWaitKinds] = {0, 0, 0}; // callers waiting, by kind (cardLock)
    std::atomic<bool> backToBack{false}; // reports arrive microseconds apart
    int busy = 0;                        // calls in progress that may use the handles
    std::atomic<int> stopReader{0};
    pthread_t cardThread{};
    int wakeFd = -1; // eventfd that wakes the reader for close
};

// The four slots and the handles (kept outside the records).
CardSlot &Slot(int card);
extern DeviceHandle cardHandleRecv[kCards];
extern DeviceHandle cardHandleSend[kCards];

// The library's initialised flag and the lock that serialises init and exit.
extern std::atomic<int> initialized;
extern pthread_mutex_t frameLock;

// False, with "hidcard not initialized", when the library is not (open and
// the presence test do not initialise it).
bool RequireInitialized();
// False, with "Invalid K8055 card number %d", for a number outside 0..3
// (compared unsigned, so negative numbers are outside too).
bool ValidCard(std::int32_t card);
// Initialises the library if it is not (the card check's implicit init).
void EnsureInitialized();
// Clears every closed card's record (init).
void ClearRecords();

// RAII holder of a pthread mutex.
class Lock {
  public:
    explicit Lock(pthread_mutex_t &m) : m_(m) { pthread_mutex_lock(&m_); }
    ~Lock() { pthread_mutex_unlock(&m_); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

  private:
    pthread_mutex_t &m_;
};

// The card check, with cardLock held: 0, or -1 with the message set.
// opening admits a card that open is still reading back (open's queries).
int CardCheckLocked(const CardSlot &slot, std::int32_t card, bool opening = false);

// A call in progress on a card: the card check, then the card stays usable
// (its handles open) until the object goes.  Close waits for every one.
// Calls made from inside the library (a setter's flush, open's queries) pass
// Nested: they skip the implicit init, which could wait for an exit that is
// itself waiting for the outer call.  A call that waits on the card passes
// Locked: it keeps cardLock from the check on (one hold for the whole call,
// released only while it sleeps or sends).
class CardUse {
  public:
    enum Mode { Outer, Nested };
    enum Hold { Unlocked, Locked };
    explicit CardUse(std::int32_t card, Mode mode = Outer, Hold hold = Unlocked);
    ~CardUse();
    CardUse(const CardUse &) = delete;
    CardUse &operator=(const CardUse &) = delete;
    bool ok() const { return slot_ != nullptr; }
    CardSlot &slot() const { return *slot_; }
    std::int32_t card() const { return card_; }
    // Around a send made while the call holds cardLock.
    void Unlock();
    void Relock();

  private:
    CardSlot *slot_ = nullptr;
    std::int32_t card_;
    bool locked_ = false;
};

// Runs read(slot) under cardLock after the card check; the getters' path.
// Returns -1 when the check fails, else what read returns.
template <typename Read> std::int32_t ReadCard(std::int32_t card, Read read) {
    EnsureInitialized();
    if (!ValidCard(card))
        return -1;
    CardSlot &slot = Slot(card);
    Lock lock(slot.cardLock);
    if (CardCheckLocked(slot, card) != 0)
        return -1;
    return read(slot.rec);
}

// Marks the card failed with the last-error text unless it failed before
// (the first failure's text stays) and wakes every waiter.
void MarkFailed(CardSlot &slot);
// Wakes every waiter of a slot (with cardLock released or held).
void WakeAll(CardSlot &slot);

// Sends one 8-byte output report on a card in use, without cardLock;
// -1 marks the card failed.
int SendReport(const CardUse &use, const OutputReport &report);

// For an inherited card (lifeLock held): releases the child's copies of its
// descriptors, without touching the parent's card, closes the slot and
// returns true.  False for any other card.
bool ReleaseIfInherited(CardSlot &slot, int card);

// Open's three queries (configuration, outputs, debounce times), in order;
// the first failure ends them.
int QueryAll(std::int32_t card);

} // namespace hidcard
