// The per-card records and the locks that make them safe to share between
// the callers' threads and each card's reader thread.
#pragma once

#include "device.h"
#include "error.h"
#include "event_queue.h"
#include "hidcard/hidcard.h"
#include "lock.h"
#include "protocol.h"
#include "wake.h"

#include <atomic>
#include <cstdint>
#include <pthread.h>

namespace hidcard {

inline constexpr int kCards = 4;

// What a waiting caller waits for; each kind sleeps on its own wake-up word,
// so a report wakes only the callers it concerns.
enum WaitKind { WAIT_STATUS_KIND, WAIT_RAW_KIND, WAIT_QUERY_KIND, kWaitKinds };

// Counters of stored reports by type, which a waiter compares with the
// value it saw before it began to wait.
enum ReportSeq { SEQ_STATUS, SEQ_CONFIG1, SEQ_OUTPUT, SEQ_DEBOUNCE, SEQ_OTHER, kSeqs };

// What the card answered to the queries of a reconnect, kept apart from the
// current values (which hold what the program set) until the reconnect has
// re-applied the program's settings.
struct ReadBack {
    Config1 config;
    OutputLevels outputs;
    std::uint16_t debounceTime[kCounters];
};

// What the card is taken to have and what the reader thread stored: shared
// between the callers' threads and the reader, so guarded by the slot's
// cardLock.  Cleared by init and by every open.
struct CardRecord {
    // Current values: what the card is taken to have.
    std::uint8_t pwmMode;
    std::uint16_t pwmOut[2];
    std::uint16_t digitalMode;
    std::uint8_t digitalOut;
    std::uint16_t minReportInterval;
    std::uint16_t maxReportInterval;
    std::uint16_t debounceTime[kCounters];

    std::int32_t autoFlush; // the getter may run on another thread

    // Failure state.
    std::int32_t readerFailed;
    char errorMessage[kErrorSize];

    // What the reader stores.
    std::int32_t statusNew;
    StatusBlock status;
    EventRing events; // the input reports for hidcard_recv_raw and hidcard_recv_event
    std::uint32_t seq[kSeqs];

    // Reconnect (reconnect.cpp): the caller's HIDCARD_RECONNECT* flags, and
    // the card's state while it is away.
    std::int32_t reconnect;
    std::int32_t away;             // it went away; calls but staging fail "away"
    std::int32_t reconnecting;     // a reconnect reads it back and re-applies
    std::int32_t reconnectLost;    // the device went again during that reconnect
    std::uint32_t reconnects;      // times it came back since open
    std::uint32_t settingsVersion; // bumped by every flush that changes the current values
    // What the program has set since open, by field, for the reconnect to
    // re-apply: modes and intervals (one report), digital outputs by bit,
    // PWM outputs by bit, debounce times by counter; counter loads a flush
    // could not send while the card was away.
    std::uint8_t setConfig;
    std::uint8_t setDigital;
    std::uint8_t setPwm;
    std::uint8_t setDebounce;
    std::uint8_t counterLoads;
    std::uint16_t counterLoad[kCounters];
    ReadBack readBack;
};

// Staged values and pending marks, sent by the next flush: they belong to
// the one thread that stages and flushes the card, so no lock guards them.
// Cleared by init and by every open.
struct CardStaging {
    std::uint8_t configPending;
    std::uint8_t outputPending;
    std::uint8_t counterPending[kCounters];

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
};

// Opening: open is reading the card's settings back; only open's own
// queries may use the card then, so no other thread stages into the record
// while open copies the settings into it.  Inherited: in a child made by
// fork(), a card of the parent's; it counts as not open, and only its
// descriptors (the child's copies) are left to release.
enum class SlotState : std::uint8_t { Closed, Opening, Open, Closing, Inherited };

// One card slot: its locks live as long as the process, outside the records
// that open clears, so a call racing a close never meets a destroyed lock.
// Statically initialised and never destroyed (cards.cpp): exit() with cards
// open neither hangs nor aborts, and a thread still inside a call finds its
// slot whole.  Timed waits use the monotonic clock.
//
// Lock order: frameLock, then lifeLock, then cardLock.  A call that waits
// holds cardLock from its card check to its end, except while it sleeps or
// sends.
struct CardSlot {
    Mutex lifeLock; // serialises open and close
    Mutex cardLock;
    CardRecord rec GUARDED_BY(cardLock);
    CardStaging staged;
    SlotState state GUARDED_BY(cardLock) = SlotState::Closed;
    int busy GUARDED_BY(cardLock) = 0;    // calls in progress that may use the handles
    int sending GUARDED_BY(cardLock) = 0; // of them, sends on the handles right now
    std::uint32_t handleGeneration GUARDED_BY(cardLock) = 0; // bumped when a reconnect swaps them
    CondVar idle;              // close and reconnect wait here for calls and sends
    WakeWord wake[kWaitKinds]; // waiters sleep here, by kind
    int waiting[kWaitKinds] GUARDED_BY(cardLock) = {0, 0, 0}; // callers waiting, by kind
    std::atomic<bool> backToBack{false};                      // reports arrive microseconds apart
    long long lastReportNs GUARDED_BY(cardLock) = 0; // when the last report not an answer was read
    // Who reads the device (reader.cpp): at most one thread at a time, the
    // reader thread (readerReading) or the caller that holds the lead
    // (leading).  The reader stays aside (on standby) while a caller leads
    // or has read the device or taken a report within the lease after
    // leftNs; a caller that finds the reader reading asks it to step aside
    // (wantLead).
    bool leading GUARDED_BY(cardLock) = false;
    bool readerReading GUARDED_BY(cardLock) = false;
    bool wantLead GUARDED_BY(cardLock) = false;
    long long leftNs GUARDED_BY(cardLock) = 0;
    CondVar standby;     // the reader waits here while aside
    ReadState leadState; // the lead's read state: used only by whoever holds the lead
    std::atomic<int> stopReader{0};
    // Set by open before the reader starts and used until close has joined
    // it: the card's number, the reader and its wake-up descriptor.
    std::int32_t cardNumber = 0;
    pthread_t cardThread{};
    bool readerJoinable = false; // cardThread runs or ended unjoined (a reconnect may lack one)
    bool monitorUse = false; // reconnect on: the card holds a use of the watch thread (lifeLock)
    WakeFd readerWake;       // wakes a reader that waits in poll, for close
    ReadyFd eventReady;      // readable while rec.events holds a report (event_queue.h)
    EventPoll eventPoll;     // the event descriptor, made by the first hidcard_event_fd (cardLock)
};

// The four slots and the handles (kept outside the records, opened before
// the reader starts and closed after it is joined).
CardSlot &Slot(int card);
extern DeviceHandle cardHandleRecv[kCards];
extern DeviceHandle cardHandleSend[kCards];

// The library's initialised flag and the lock that serialises init and exit.
extern std::atomic<int> initialized;
extern Mutex frameLock;

// False, with "hidcard not initialized", when the library is not (open and
// the presence test do not initialise it).
bool RequireInitialized();
// False, with "Invalid K8055 card number %d", for a number outside 0..3
// (compared unsigned, so negative numbers are outside too).
bool ValidCard(std::int32_t card);
// Initialises the library if it is not (the card check's implicit init).
void EnsureInitialized() EXCLUDES(frameLock);
// Clears every closed card's records and marks the library initialised.
void InitLocked() REQUIRES(frameLock);

// The card check, with cardLock held: 0, or -1 with the message set.
// opening admits a card that open is still reading back (open's queries).
// awayOk admits a card that is away waiting for a reconnect (staging,
// receives); otherwise such a card fails with "K8055 card number %d away",
// except for a reconnect's own queries (opening set).
int CardCheckLocked(const CardSlot &slot, std::int32_t card, bool opening = false,
                    bool awayOk = false) REQUIRES(slot.cardLock);

// Whether a call may go on with a card that is away (see CardCheckLocked).
enum class Away { Fail, Ok };

// Who makes a call on a card.  Calls made from inside the library (a
// setter's flush, open's queries) are Nested: they skip the implicit init,
// which could wait for an exit that is itself waiting for the outer call,
// and they admit a card that open is still reading back.
enum class Caller { Outer, Nested };

// The slot of a card number, after the implicit init of an outer call; null
// with "Invalid K8055 card number %d" for a number outside 0..3.
CardSlot *SlotOf(std::int32_t card, Caller caller);

// A call in progress on a card that holds no lock while it runs (staging,
// flush, raw send): the card check, then the card stays usable (its handles
// open) until the object goes.  Close waits for every one.
class CardUse {
  public:
    explicit CardUse(std::int32_t card, Caller caller = Caller::Outer, Away away = Away::Fail);
    ~CardUse();
    CardUse(const CardUse &) = delete;
    CardUse &operator=(const CardUse &) = delete;
    bool ok() const { return slot_ != nullptr; }
    CardSlot &slot() const { return *slot_; }
    std::int32_t card() const { return card_; }

  private:
    CardSlot *slot_ = nullptr;
    std::int32_t card_;
};

// A call in progress that waits on the card (receives, queries): it holds
// the slot's cardLock from its card check to its end, and gives it up only
// while it sleeps (Sleep) or sends (Unlock, then Lock).  ok() tells whether
// the check passed; the lock is held either way.
class SCOPED_CAPABILITY CardWait {
  public:
    CardWait(CardSlot &slot, std::int32_t card, Caller caller, Away away = Away::Fail)
        ACQUIRE(slot.cardLock);
    ~CardWait() RELEASE();
    CardWait(const CardWait &) = delete;
    CardWait &operator=(const CardWait &) = delete;
    bool ok() const { return ok_; }
    void Unlock() RELEASE();
    void Lock() ACQUIRE();

  private:
    CardSlot &slot_;
    bool ok_ = false;
};

// Reads what the device holds queued, without waiting, when nobody else
// reads it (the reader is aside and nobody leads), so the record is as
// current as the reader would have kept it (reader.cpp).
void DrainIfAside(CardSlot &slot) REQUIRES(slot.cardLock);

// Runs read(record) under cardLock after the card check and the drain; the
// getters' path.  Returns -1 when the check fails, else what read returns.
template <typename Read> std::int32_t ReadCard(std::int32_t card, Read read) {
    CardSlot *slot = SlotOf(card, Caller::Outer);
    if (slot == nullptr)
        return -1;
    MutexLock lock(slot->cardLock);
    if (CardCheckLocked(*slot, card) != 0)
        return -1;
    DrainIfAside(*slot);
    if (CardCheckLocked(*slot, card) != 0)
        return -1; // the drain found the card failed or away
    return read(slot->rec);
}

// Marks the card failed with the last-error text unless it failed before
// (the first failure's text stays) and wakes every waiter.
void MarkFailed(CardSlot &slot) EXCLUDES(slot.cardLock);
// Wakes every waiter of a slot, and its reader when aside (with cardLock
// released or held).
void WakeAll(CardSlot &slot);
// The end of a call in progress (CardUse, CardWait, a reconnect).
void EndUse(CardSlot &slot) REQUIRES(slot.cardLock);

// A card with reconnect on went away (its read or send failed): calls fail
// "away" from now on, but staging and receives, until a reconnect brings it
// back; wakes the watch thread to look for it.
// generation is the slot's handleGeneration when the failed read or send
// began: a failure of handles a reconnect has replaced since is ignored.
void MarkAway(CardSlot &slot, std::uint32_t generation) EXCLUDES(slot.cardLock);
// True when a failed read or send means the device is gone (and not a
// fault of a device still there).
bool DeviceGone(int error);

// The result of a send refused, or ended, because the card is away.
inline constexpr int kSendAway = -2;

// Sends one 8-byte output report on a card in use, without cardLock;
// -1 marks the card failed.  With reconnect on, a device that went away
// leaves the card away instead, and while it is away only a reconnect's own
// sends (Nested) are made: kSendAway, with "K8055 card number %d away".
int SendReport(CardSlot &slot, std::int32_t card, const OutputReport &report,
               Caller caller = Caller::Outer) EXCLUDES(slot.cardLock);

// For an inherited card (lifeLock held): releases the child's copies of its
// descriptors, without touching the parent's card, closes the slot and
// returns true.  False for any other card.
bool ReleaseIfInherited(CardSlot &slot, int card) REQUIRES(slot.lifeLock);

// Open's three queries (configuration, outputs, debounce times), in order;
// the first failure ends them.
int QueryAll(std::int32_t card);

} // namespace hidcard
