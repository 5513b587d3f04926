// Library initialisation, the last-error text and the card check.
#include "cards.h"

using namespace hidcard;

extern "C" {

int32_t hidcard_init(void) {
    Lock lock(frameLock);
    if (initialized.load(std::memory_order_relaxed)) {
        SetError("hidcard already initialized");
        return -1;
    }
    ClearRecords();
    initialized.store(1, std::memory_order_release);
    return 0;
}

const char *hidcard_last_error(void) {
    return LastError();
}

// The card check of every per-card call (internal).
int32_t hidcard_card_ok(int32_t card) {
    CardUse use(card);
    return use.ok() ? 0 : -1;
}

} // extern "C"
