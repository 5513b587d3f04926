// Presence of a card and raw output reports.
#include "cards.h"

#include <cstring>

namespace hidcard {

// Returns 0 only when the device took the whole buffer; an error or a short write sets the
// message, marks the card failed and returns -1.
int SendReport(const CardUse &use, const OutputReport &report) {
    std::uint8_t buf[kWriteSize];
    buf[0] = 0; // report id
    memcpy(buf + 1, report.data(), kOutputReportSize);
    const int card = use.card();
    ssize_t n = DeviceWrite(cardHandleSend[card], buf, sizeof buf);
    if (n < 0)
        SetError("WriteFile() failed for card %d - %s", card, ErrorString());
    else if (n != static_cast<ssize_t>(sizeof buf))
        SetError("Short write to card %d - expected %d but got %d", card,
                 static_cast<int>(sizeof buf), static_cast<int>(n));
    else
        return 0;
    MarkFailed(use.slot());
    return -1;
}

} // namespace hidcard

using namespace hidcard;

extern "C" {

// Makes no card check, only the one for initialization, which alone gives -1; a lookup that ends
// in anything but Yes gives 0.
int32_t hidcard_card_present(int32_t card) {
    if (!RequireInitialized())
        return -1;
    DevicePath path;
    return DeviceFindPath(static_cast<std::uint32_t>(card), path) == Found::Yes ? 1 : 0;
}

int32_t hidcard_send_raw(int32_t card, const uint8_t report[8]) {
    CardUse use(card);
    if (!use.ok())
        return -1;
    // Tested after the card check, so a card that fails it is reported before a null pointer.
    if (report == nullptr) {
        SetError("Invalid report pointer NULL for card %d", card);
        return -1;
    }
    OutputReport r;
    memcpy(r.data(), report, r.size());
    return SendReport(use, r);
}

} // extern "C"
