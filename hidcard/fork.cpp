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
void ForkedChild() NO_THREAD_SAFETY_ANALYSIS {
    frameLock.Reinit();
    for (int card = 0; card < kCards; ++card) {
        CardSlot &slot = Slot(card);
        slot.cardLock.Reinit();
        slot.lifeLock.Reinit();
        slot.idle.Reinit();
        for (WakeWord &word : slot.wake)
            ResetAfterFork(word);
        for (int &n : slot.waiting)
            n = 0;
        slot.busy = 0;
        slot.sending = 0;
        slot.standby.Reinit();
        slot.leading = false;
        slot.readerReading = false;
        slot.wantLead = false;
        slot.leadState = ReadState{};
        // The reader and the watch thread are the parent's.
        slot.readerJoinable = false;
        slot.monitorUse = false;
        // A card being opened or closed at the fork may have some of its
        // descriptors only.
        const bool copies = slot.state != SlotState::Closed || cardHandleRecv[card].fd >= 0 ||
                            cardHandleSend[card].fd >= 0 || slot.readerWake.IsOpen() ||
                            slot.eventReady.IsOpen() || slot.eventPoll.IsOpen();
        slot.state = copies ? SlotState::Inherited : SlotState::Closed;
    }
}

struct RegisterForkHandler {
    RegisterForkHandler() { pthread_atfork(nullptr, nullptr, ForkedChild); }
} registerForkHandler;

} // namespace

bool ReleaseIfInherited(CardSlot &slot, int card) {
    {
        MutexLock lock(slot.cardLock);
        if (slot.state != SlotState::Inherited)
            return false;
    }
    DeviceCloseHandle(cardHandleRecv[card]);
    DeviceCloseHandle(cardHandleSend[card]);
    slot.readerWake.Close();
    // Closed only: the parent's event descriptor keeps its readiness.
    slot.eventReady.Close();
    slot.eventPoll.Close();
    MutexLock lock(slot.cardLock);
    slot.rec.readerFailed = 0;
    slot.state = SlotState::Closed;
    return true;
}

} // namespace hidcard
