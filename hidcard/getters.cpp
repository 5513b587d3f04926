// Cached state: each getter reads the record under cardLock, for the read
// alone; none sends, waits for the card or changes the record.
#include "cards.h"

using namespace hidcard;

namespace {

// Reads one indexed field after the card check and the range test.
template <typename Read>
std::int32_t ReadIndexed(std::int32_t card, std::int32_t index, std::uint32_t count,
                         const char *message, Read read) {
    // The index is tested inside the callback, so a call with both a bad card and a bad index
    // reports the card. The explicit return type lets the -1 and the field's value share one type,
    // whatever the field's width.
    return ReadCard(card, [&](const CardRecord &r) -> std::int32_t {
        // The cast turns a negative index into a huge one (-1 becomes 4294967295), so this single
        // comparison rejects both ends of the range.
        if (static_cast<std::uint32_t>(index) >= count) {
            SetError(message, index);
            return -1;
        }
        return read(r, index);
    });
}

// Shared by the level and the mode getters, which therefore fail with the same text; %d takes the
// rejected index.
const char kBadDigitalOut[] = "Invalid digital output port number %d";
const char kBadPwm[] = "Invalid pwm output port number %d";
const char kBadCounter[] = "Invalid counter number %d";

} // namespace

extern "C" {

int32_t hidcard_get_digital_in(int32_t card, int32_t port) {
    return ReadIndexed(card, port, 5, "Invalid digital input port number %d",
                       [](const CardRecord &r, int i) { return (r.status.digitalIn >> i) & 1; });
}

int32_t hidcard_get_digital_in_all(int32_t card) {
    return ReadCard(card, [](const CardRecord &r) { return int32_t{r.status.digitalIn}; });
}

int32_t hidcard_get_analog_in(int32_t card, int32_t port) {
    // The mask drops everything above the ten significant bits: a stored 0xFC01 reads as 1.
    return ReadIndexed(card, port, 2, "Invalid analog input port number %d",
                       [](const CardRecord &r, int i) { return r.status.analogIn[i] & 0x3FF; });
}

int32_t hidcard_get_counter(int32_t card, int32_t counter) {
    // The 16-bit counter is widened unsigned, so 65535 stays 65535 and cannot be mistaken for the
    // -1 of a failure.
    return ReadIndexed(card, counter, kCounters, kBadCounter,
                       [](const CardRecord &r, int i) { return int32_t{r.status.counter[i]}; });
}

int32_t hidcard_get_digital_out(int32_t card, int32_t port) {
    return ReadIndexed(card, port, 8, kBadDigitalOut,
                       [](const CardRecord &r, int i) { return (r.digitalOut >> i) & 1; });
}

int32_t hidcard_get_digital_out_all(int32_t card) {
    return ReadCard(card, [](const CardRecord &r) { return int32_t{r.digitalOut}; });
}

int32_t hidcard_get_pwm_out(int32_t card, int32_t port) {
    return ReadIndexed(card, port, 2, kBadPwm,
                       [](const CardRecord &r, int i) { return int32_t{r.pwmOut[i]}; });
}

int32_t hidcard_get_output(int32_t card, int32_t *digital, int32_t *pwm0, int32_t *pwm1) {
    // A NULL pointer skips its value, as a NULL buffer does for the receives.
    return ReadCard(card, [&](const CardRecord &r) {
        // All three values are copied within one ReadCard callback, so they belong to the same
        // moment; separate getter calls could straddle a change.
        if (digital != nullptr)
            *digital = r.digitalOut;
        if (pwm0 != nullptr)
            *pwm0 = r.pwmOut[0];
        if (pwm1 != nullptr)
            *pwm1 = r.pwmOut[1];
        return 0;
    });
}

int32_t hidcard_get_debounce_time(int32_t card, int32_t counter) {
    return ReadIndexed(card, counter, kCounters, kBadCounter,
                       [](const CardRecord &r, int i) { return int32_t{r.debounceTime[i]}; });
}

int32_t hidcard_get_digital_mode(int32_t card, int32_t port) {
    // Modes are packed two bits to a port, port 0 lowest: for port 3 a digitalMode of 0x00C0 is
    // shifted by 6 and gives 3.
    return ReadIndexed(card, port, 8, kBadDigitalOut,
                       [](const CardRecord &r, int i) { return (r.digitalMode >> (2 * i)) & 3; });
}

int32_t hidcard_get_pwm_mode(int32_t card, int32_t port) {
    // Same packing as the digital modes: port 1 sits in bits 2 and 3, so a pwmMode of 0x08 gives
    // 2.
    return ReadIndexed(card, port, 2, kBadPwm,
                       [](const CardRecord &r, int i) { return (r.pwmMode >> (2 * i)) & 3; });
}

int32_t hidcard_get_min_report_interval(int32_t card) {
    return ReadCard(card, [](const CardRecord &r) { return int32_t{r.minReportInterval}; });
}

int32_t hidcard_get_max_report_interval(int32_t card) {
    return ReadCard(card, [](const CardRecord &r) { return int32_t{r.maxReportInterval}; });
}

int32_t hidcard_get_auto_flush(int32_t card) {
    // The flag comes back as stored, not reduced to 0 or 1, so a negative result here need not
    // mean failure.
    return ReadCard(card, [](const CardRecord &r) { return r.autoFlush; });
}

} // extern "C"
