// The library's init and exit; finding, opening and closing cards.
#include "hotplug.h"
#include "reader.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace hidcard {

// Closes both handles of a card; each is closed once, and a failure of the
// first does not keep the second open.
int DeviceClose(int card) {
    int recvFailed = DeviceCloseHandle(cardHandleRecv[card]);
    int saved = errno;
    int sendFailed = DeviceCloseHandle(cardHandleSend[card]);
    if (recvFailed == 0 && sendFailed == 0)
        return 0;
    if (recvFailed != 0)
        errno = saved;
    SetError("Cannot close K8055 card number %d - %s", card, ErrorString());
    return -1;
}

// The reader thread starts with every signal blocked: signals belong to the
// application's threads.
int OpenHandles(int card) {
    DevicePath path;
    if (DeviceFindPath(static_cast<std::uint32_t>(card), path) != Found::Yes) {
        SetError("K8055 card number %d not present", card);
        return -1;
    }
    // Both opens are made, the second also when the first failed.
    int recvFailed = DeviceOpen(path, false, cardHandleRecv[card]);
    int saved = errno;
    int sendFailed = DeviceOpen(path, true, cardHandleSend[card]);
    if (recvFailed != 0 || sendFailed != 0) {
        if (recvFailed != 0)
            errno = saved;
        SetError("Cannot open K8055 card number %d - %s", card, ErrorString());
        DeviceCloseHandle(cardHandleRecv[card]);
        DeviceCloseHandle(cardHandleSend[card]);
        return -1;
    }
    return 0;
}

int StartReader(CardSlot &slot) {
    int rc = StartThread(&slot.cardThread, ReaderMain, &slot);
    slot.readerJoinable = rc == 0;
    return rc;
}

int StartThread(pthread_t *thread, void *(*main)(void *), void *arg) {
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    int rc = pthread_create(thread, nullptr, main, arg);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return rc;
}

int JoinReader(CardSlot &slot) {
    if (!slot.readerJoinable)
        return 0;
    slot.readerJoinable = false;
    return pthread_join(slot.cardThread, nullptr);
}

namespace {

// Closes an open card (lifeLock held): marks it closing, wakes every waiter
// (they fail with "not open") and a caller that reads the device, waits for
// the calls in progress and the lead, then wakes and joins the reader, and only then closes the
// handles, so no thread ever uses a closed or reused descriptor.
int CloseSlot(CardSlot &slot, int card) REQUIRES(slot.lifeLock) {
    if (ReleaseIfInherited(slot, card))
        return 0;
    {
        MutexLock lock(slot.cardLock);
        if (slot.state != SlotState::Open && slot.state != SlotState::Opening) {
            SetError("K8055 card number %d not open", card);
            return -1;
        }
        slot.state = SlotState::Closing;
        slot.stopReader.store(1, std::memory_order_release);
        FinishRing(slot.rec.events, slot.eventReady);
        WakeAll(slot);
        WakeReaders(slot, card); // a caller reading the device returns at once
        while (slot.busy > 0 || slot.leading)
            slot.idle.Wait(slot.cardLock);
    }
    DeviceWakeReader(cardHandleRecv[card], slot.readerWake);
    int joined = JoinReader(slot);
    int result = DeviceClose(card);
    // WakeFd forgets the descriptor before it closes it, so a fork meanwhile
    // never has the child close a number that another thread may have been
    // given since.
    slot.readerWake.Close();
    // Last, so a poll on it woken by the close above has returned.
    slot.eventReady.Close();
    slot.eventPoll.Close();
    if (joined != 0) {
        SetError("pthread_join() failed: %s", ErrorText(joined));
        result = -1;
    }
    {
        MutexLock lock(slot.cardLock);
        slot.rec.readerFailed = 0;
        slot.rec.away = 0;
        slot.state = SlotState::Closed;
    }
    if (slot.monitorUse) {
        slot.monitorUse = false;
        MonitorRelease();
    }
    return result;
}

int OpenSlot(CardSlot &slot, int card) REQUIRES(slot.lifeLock) {
    ReleaseIfInherited(slot, card); // a child opens the card for itself
    {
        MutexLock lock(slot.cardLock);
        if (slot.state != SlotState::Closed) {
            SetError("K8055 card number %d already open", card);
            return -1;
        }
    }
    if (OpenHandles(card) != 0)
        return -1;
    if (int err = slot.readerWake.Open(); err != 0) {
        SetError("Failed to create cardWait: %s", ErrorText(err));
        DeviceClose(card);
        return -1;
    }
    if (int err = slot.eventReady.Open(); err != 0) {
        SetError("Failed to create cardEvent: %s", ErrorText(err));
        DeviceClose(card);
        slot.readerWake.Close();
        return -1;
    }
    {
        MutexLock lock(slot.cardLock);
        slot.rec = CardRecord{};
        slot.staged = CardStaging{};
        slot.cardNumber = card;
        slot.stopReader.store(0, std::memory_order_relaxed);
    }
    if (int rc = StartReader(slot); rc != 0) {
        SetError("Failed to create cardThread: %s", ErrorText(rc));
        DeviceClose(card);
        slot.readerWake.Close();
        slot.eventReady.Close();
        return -1;
    }
    {
        MutexLock lock(slot.cardLock);
        slot.state = SlotState::Opening;
        slot.rec.autoFlush = 1;
    }
    // Read the card's settings back; the first failure closes the card.
    if (QueryAll(card) != 0) {
        CloseSlot(slot, card);
        return -1;
    }
    MutexLock lock(slot.cardLock);
    CardRecord &r = slot.rec;
    CardStaging &s = slot.staged;
    s.newDigitalMode = r.digitalMode;
    s.newPwmMode = r.pwmMode;
    s.newDigitalOut = r.digitalOut;
    s.newPwmOut[0] = r.pwmOut[0];
    s.newPwmOut[1] = r.pwmOut[1];
    s.newMinReportInterval = r.minReportInterval;
    s.newMaxReportInterval = r.maxReportInterval;
    memcpy(s.newDebounceTime, r.debounceTime, sizeof s.newDebounceTime);
    slot.state = SlotState::Open;
    return 0;
}

} // namespace

} // namespace hidcard

using namespace hidcard;

extern "C" {

int32_t hidcard_init(void) {
    MutexLock lock(frameLock);
    if (initialized.load(std::memory_order_relaxed)) {
        SetError("hidcard already initialized");
        return -1;
    }
    InitLocked();
    return 0;
}

int32_t hidcard_card_present(int32_t card) {
    if (!RequireInitialized())
        return -1;
    DevicePath path;
    return DeviceFindPath(static_cast<std::uint32_t>(card), path) == Found::Yes ? 1 : 0;
}

int32_t hidcard_open(int32_t card) {
    if (!RequireInitialized() || !ValidCard(card))
        return -1;
    CardSlot &slot = Slot(card);
    MutexLock life(slot.lifeLock);
    // hidcard_exit clears the flag before it closes the cards, so an open
    // that gets here either sees it cleared or is closed by that exit.
    return RequireInitialized() ? OpenSlot(slot, card) : -1;
}

int32_t hidcard_close(int32_t card) {
    EnsureInitialized();
    if (!ValidCard(card))
        return -1;
    CardSlot &slot = Slot(card);
    MutexLock life(slot.lifeLock);
    return CloseSlot(slot, card);
}

int32_t hidcard_exit(void) {
    MutexLock frame(frameLock);
    if (!initialized.load(std::memory_order_relaxed))
        return 0;
    initialized.store(0, std::memory_order_release);
    HotplugEnd();
    int32_t result = 0;
    for (int card = 0; card < kCards; ++card) {
        CardSlot &slot = Slot(card);
        MutexLock life(slot.lifeLock);
        bool open;
        {
            MutexLock lock(slot.cardLock);
            open = slot.state == SlotState::Open || slot.state == SlotState::Inherited;
        }
        if (open && CloseSlot(slot, card) != 0)
            result = -1;
    }
    return result;
}

} // extern "C"
