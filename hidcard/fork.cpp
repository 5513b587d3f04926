// A child made by fork() has copies of its parent's card records and
// descriptors, but none of its threads: no reader, and no caller that may
// have held a lock or been inside a call at the fork.  The child's cards are
// its parent's, so in the child every card counts as not open, and nothing
// the child does may reach the parent's cards through the shared
// descriptors (no shutdown, no wake-up write) or wait for a thread that does
// not exist there.
#include "cards.h"

#include <unistd.h>

namespace hidcard {

namespace {

// Runs in the child, before fork() returns there, with only the forking
// thread alive: every lock, count and state that other threads may have
// left behind starts afresh.
void ForkedChild() {
    pthread_mutex_init(&frameLock, nullptr);
    for (int card = 0; card < kCards; ++card) {
        CardSlot &slot = Slot(card);
        pthread_mutex_init(&slot.cardLock, nullptr);
        pthread_mutex_init(&slot.lifeLock, nullptr);
        pthread_cond_init(&slot.idle, nullptr);
        for (WakeWord &word : slot.wake)
            word.sleepers.store(0, std::memory_order_relaxed);
        for (int &n : slot.waiting)
            n = 0;
        slot.busy = 0;
        // A card being opened or closed at the fork may have some of its
        // descriptors only.
        const bool copies = slot.state != SlotState::Closed || cardHandleRecv[card].fd >= 0 ||
                            cardHandleSend[card].fd >= 0 || slot.wakeFd >= 0;
        slot.state = copies ? SlotState::Inherited : SlotState::Closed;
    }
}

struct RegisterForkHandler {
    RegisterForkHandler() { pthread_atfork(nullptr, nullptr, ForkedChild); }
} registerForkHandler;

} // namespace

bool ReleaseIfInherited(CardSlot &slot, int card) {
    {
        Lock lock(slot.cardLock);
        if (slot.state != SlotState::Inherited)
            return false;
    }
    DeviceCloseHandle(cardHandleRecv[card]);
    DeviceCloseHandle(cardHandleSend[card]);
    if (const int fd = slot.wakeFd; fd >= 0) {
        slot.wakeFd = -1;
        close(fd);
    }
    Lock lock(slot.cardLock);
    slot.rec.readerFailed = 0;
    slot.state = SlotState::Closed;
    return true;
}

} // namespace hidcard
