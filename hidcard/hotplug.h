// The watch thread: one library thread that sees cards arrive and leave
// through the bus's watch (device.h), queues the hotplug notices and brings
// back the cards with reconnect on.  It runs while something uses it (the
// notices, each card with reconnect on) and is joined when the last use
// ends.
#pragma once

#include "lock.h"

namespace hidcard {

// A use of the watch thread, which starts it when it is the first: 0, or
// -1 with "Failed to create hotplug thread: %s".
int MonitorAcquire();
// Ends a use; the last one stops and joins the thread.
void MonitorRelease();
// Makes the watch thread look at the cards again (one went away).
void MonitorWake();
// hidcard_exit: ends the hotplug notices if they are open.
void HotplugEnd();

// Which cards are present as the watch sees them: found, and openable by
// this process (or found for longer than the bound on udev's rules).
struct PresenceScan {
    unsigned present = 0; // cards to report as present
    unsigned pending = 0; // found but not yet openable: look again soon
    unsigned found = 0;
    long long since[4] = {0, 0, 0, 0}; // when each found card was first found
};
// Looks at one card (bit 1 << card of the masks), or at all four.
void ScanCard(PresenceScan &scan, int card, long long now);
void ScanCards(PresenceScan &scan, long long now);

// reconnect.cpp: whether a card waits to be brought back, and the attempt
// (true once it is back).  Called by the watch thread only.
bool WantsReconnect(int card);
bool Reconnect(int card);

} // namespace hidcard
