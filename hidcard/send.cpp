// Sending output reports: the one send of every call, and raw reports.
#include "cards.h"

#include <cerrno>
#include <cstring>

namespace hidcard {

bool DeviceGone(int error) {
    switch (error) {
    case EIO:
    case ENODEV:
    case ENXIO:
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
    case ESHUTDOWN:
        return true;
    default:
        return false;
    }
}

int SendReport(CardSlot &slot, std::int32_t card, const OutputReport &report, Caller caller) {
    std::uint8_t buf[kWriteSize];
    buf[0] = 0; // report id
    memcpy(buf + 1, report.data(), kOutputReportSize);
    bool reconnect, ownSend;
    std::uint32_t generation;
    {
        // A reconnect swaps the handles only while no send is in progress
        // and the card is away, when only its own sends are made.
        MutexLock lock(slot.cardLock);
        if (slot.rec.away && !(caller == Caller::Nested && slot.rec.reconnecting)) {
            SetError("K8055 card number %d away", card);
            return kSendAway;
        }
        reconnect = slot.rec.reconnect != 0 && caller == Caller::Outer;
        ownSend = caller == Caller::Nested && slot.rec.reconnecting;
        generation = slot.handleGeneration;
        ++slot.sending;
    }
    ssize_t n = DeviceWrite(cardHandleSend[card], buf, sizeof buf);
    const int error = errno;
    {
        MutexLock lock(slot.cardLock);
        if (--slot.sending == 0)
            slot.idle.Broadcast();
    }
    errno = error;
    if (n < 0 && reconnect && DeviceGone(error)) {
        MarkAway(slot, generation);
        SetError("K8055 card number %d away", card);
        return kSendAway;
    }
    if (n < 0 && ownSend) {
        // A reconnect's send: the reconnect fails, the card stays away.
        SetError("WriteFile() failed for card %d - %s", card, ErrorString());
        return -1;
    }
    if (n < 0)
        SetError("WriteFile() failed for card %d - %s", card, ErrorString());
    else if (n != static_cast<ssize_t>(sizeof buf))
        SetError("Short write to card %d - expected %d but got %d", card,
                 static_cast<int>(sizeof buf), static_cast<int>(n));
    else
        return 0;
    MarkFailed(slot);
    return -1;
}

} // namespace hidcard

using namespace hidcard;

extern "C" {

int32_t hidcard_send_raw(int32_t card, const uint8_t report[8]) {
    CardUse use(card);
    if (!use.ok())
        return -1;
    if (report == nullptr) {
        SetError("Invalid report pointer NULL for card %d", card);
        return -1;
    }
    OutputReport r;
    memcpy(r.data(), report, r.size());
    return SendReport(use.slot(), card, r) == 0 ? 0 : -1;
}

} // extern "C"
