// Opening and closing cards, and library exit.
#include "reader.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/eventfd.h>
#include <unistd.h>

namespace hidcard {

namespace {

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
int StartReader(CardSlot &slot) {
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    int rc = pthread_create(&slot.cardThread, nullptr, hidcard_reader, &slot);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return rc;
}

// Closes an open card (lifeLock held): marks it closing, wakes every waiter
// (they fail with "not open"), waits for the calls in progress, then wakes
// and joins the reader, and only then closes the handles, so no thread ever
// uses a closed or reused descriptor.
int CloseSlot(CardSlot &slot, int card) {
    if (ReleaseIfInherited(slot, card))
        return 0;
    {
        Lock lock(slot.cardLock);
        if (slot.state != SlotState::Open && slot.state != SlotState::Opening) {
            SetError("K8055 card number %d not open", card);
            return -1;
        }
        slot.state = SlotState::Closing;
        slot.stopReader.store(1, std::memory_order_release);
        WakeAll(slot);
        while (slot.busy > 0)
            pthread_cond_wait(&slot.idle, &slot.cardLock);
    }
    DeviceWakeReader(cardHandleRecv[card], slot.wakeFd);
    int joined = pthread_join(slot.cardThread, nullptr);
    int result = DeviceClose(card);
    // Forgotten before it is closed, so a fork meanwhile never has the child
    // close a number that another thread may have been given since.
    const int wakeFd = slot.wakeFd;
    slot.wakeFd = -1;
    close(wakeFd);
    if (joined != 0) {
        SetError("pthread_join() failed: %s", ErrorText(joined));
        result = -1;
    }
    Lock lock(slot.cardLock);
    slot.rec.readerFailed = 0;
    slot.state = SlotState::Closed;
    return result;
}

int OpenSlot(CardSlot &slot, int card) {
    ReleaseIfInherited(slot, card); // a child opens the card for itself
    {
        Lock lock(slot.cardLock);
        if (slot.state != SlotState::Closed) {
            SetError("K8055 card number %d already open", card);
            return -1;
        }
    }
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
    slot.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (slot.wakeFd < 0) {
        SetError("Failed to create cardWait: %s", ErrorString());
        DeviceClose(card);
        return -1;
    }
    {
        Lock lock(slot.cardLock);
        memset(&slot.rec, 0, sizeof slot.rec);
        slot.rec.cardNumber = card;
        slot.stopReader.store(0, std::memory_order_relaxed);
    }
    if (int rc = StartReader(slot); rc != 0) {
        SetError("Failed to create cardThread: %s", ErrorText(rc));
        DeviceClose(card);
        close(slot.wakeFd);
        slot.wakeFd = -1;
        return -1;
    }
    {
        Lock lock(slot.cardLock);
        slot.state = SlotState::Opening;
        slot.rec.autoFlush = 1;
    }
    // Read the card's settings back; the first failure closes the card.
    if (QueryAll(card) != 0) {
        CloseSlot(slot, card);
        return -1;
    }
    Lock lock(slot.cardLock);
    CardStatus &r = slot.rec;
    r.newDigitalMode = r.digitalMode;
    r.newPwmMode = r.pwmMode;
    r.newDigitalOut = r.digitalOut;
    r.newPwmOut[0] = r.pwmOut[0];
    r.newPwmOut[1] = r.pwmOut[1];
    r.newMinReportInterval = r.minReportInterval;
    r.newMaxReportInterval = r.maxReportInterval;
    memcpy(r.newDebounceTime, r.debounceTime, sizeof r.newDebounceTime);
    slot.state = SlotState::Open;
    return 0;
}

} // namespace

} // namespace hidcard

using namespace hidcard;

extern "C" {

int32_t hidcard_open(int32_t card) {
    if (!RequireInitialized() || !ValidCard(card))
        return -1;
    CardSlot &slot = Slot(card);
    Lock life(slot.lifeLock);
    // hidcard_exit clears the flag before it closes the cards, so an open
    // that gets here either sees it cleared or is closed by that exit.
    return RequireInitialized() ? OpenSlot(slot, card) : -1;
}

int32_t hidcard_close(int32_t card) {
    EnsureInitialized();
    if (!ValidCard(card))
        return -1;
    CardSlot &slot = Slot(card);
    Lock life(slot.lifeLock);
    return CloseSlot(slot, card);
}

int32_t hidcard_exit(void) {
    Lock frame(frameLock);
    if (!initialized.load(std::memory_order_relaxed))
        return 0;
    initialized.store(0, std::memory_order_release);
    int32_t result = 0;
    for (int card = 0; card < kCards; ++card) {
        CardSlot &slot = Slot(card);
        Lock life(slot.lifeLock);
        bool open;
        {
            Lock lock(slot.cardLock);
            open = slot.state == SlotState::Open || slot.state == SlotState::Inherited;
        }
        if (open && CloseSlot(slot, card) != 0)
            result = -1;
    }
    return result;
}

} // extern "C"
