/*
 * Converts between the structs the rest of the library works with and the fixed-size reports
 * exchanged with a card, in both directions for each kind of report. Byte 0 carries the command or
 * report code and the fields follow at fixed offsets, so an encoder and its decoder must change
 * together. The functions keep no state and can be called in any order. The decoders test neither
 * byte 0 nor a length: the caller picks the right one and passes a buffer that covers every offset
 * it reads.
 */
#include "protocol.h"

#include <cstdio>

namespace hidcard {

static_assert(sizeof(StatusBlock) == 16, "StatusBlock is 16 bytes");
static_assert(offsetof(StatusBlock, analogIn) == 2 && offsetof(StatusBlock, counter) == 6,
              "StatusBlock field offsets are part of the interface");

namespace {

// The configuration fields sit at the same offsets in the setting report and
// in the card's answer.
template <typename Report> Report WithConfig1(std::uint8_t code, const Config1 &config) {
    // Zeroed first, so bytes that no field covers go out as 0.
    Report r{};
    r[0] = code;
    r[1] = config.pwmMode;
    Put16(&r[2], config.digitalMode);
    Put16(&r[4], config.minReportInterval);
    Put16(&r[6], config.maxReportInterval);
    return r;
}

} // namespace

OutputReport EncodeSetConfig1(const Config1 &config) {
    return WithConfig1<OutputReport>(CMD_SET_CONFIG1, config);
}

// A PWM value whose flag is clear is left as 0 in the report, so the receiver must go by the flags
// and not by the value.
OutputReport EncodeSetOutput(const OutputChange &change) {
    OutputReport r{};
    r[0] = CMD_SET_OUTPUT;
    r[1] = change.digitalMask;
    // Bits outside the mask are cleared: mask 0x0F with values 0xFF sends 0x0F.
    r[2] = change.digitalValues & change.digitalMask;
    r[3] = change.pwmFlags & 3;
    if (change.pwmFlags & 1)
        Put16(&r[4], change.pwm[0]);
    if (change.pwmFlags & 2)
        Put16(&r[6], change.pwm[1]);
    return r;
}

OutputReport EncodeSetCounter(const CounterChange &change) {
    OutputReport r{};
    r[0] = CMD_SET_COUNTER_DEBOUNCE;
    // The index shares this byte with the two select flags, so it is masked before they are ORed
    // in.
    r[1] = change.index & kSelectIndexMask;
    if (change.loadValue) {
        r[1] |= kSelectCounterValue;
        Put16(&r[2], change.value);
    }
    if (change.setDebounce) {
        r[1] |= kSelectDebounceTime;
        Put16(&r[4], change.debounceTime);
    }
    return r;
}

OutputReport EncodeQuery(Command query) {
    OutputReport r{};
    r[0] = query;
    return r;
}

Config1 DecodeSetConfig1(const std::uint8_t *report) {
    return Config1{report[1], Get16(report + 2), Get16(report + 4), Get16(report + 6)};
}

OutputChange DecodeSetOutput(const std::uint8_t *report) {
    OutputChange c;
    c.digitalMask = report[1];
    c.digitalValues = report[2];
    c.pwmFlags = report[3];
    c.pwm[0] = Get16(report + 4);
    c.pwm[1] = Get16(report + 6);
    return c;
}

// Both values are read whatever the flags say; one whose flag is false means nothing.
CounterChange DecodeSetCounter(const std::uint8_t *report) {
    CounterChange c;
    c.index = report[1] & kSelectIndexMask;
    c.loadValue = (report[1] & kSelectCounterValue) != 0;
    c.value = Get16(report + 2);
    c.setDebounce = (report[1] & kSelectDebounceTime) != 0;
    c.debounceTime = Get16(report + 4);
    return c;
}

InputReport EncodeStatus(const StatusBlock &status) {
    InputReport r{};
    r[0] = REPORT_STATUS;
    r[1] = status.digitalIn;
    for (int i = 0; i < 2; ++i)
        Put16(&r[2 + 2 * i], status.analogIn[i]);
    for (int i = 0; i < kCounters; ++i)
        Put16(&r[6 + 2 * i], status.counter[i]);
    return r;
}

InputReport EncodeConfig1Answer(const Config1 &config) {
    return WithConfig1<InputReport>(REPORT_CONFIG1, config);
}

// The levels sit where EncodeSetOutput puts the values it sets; byte 1, the mask there, stays 0.
InputReport EncodeOutputAnswer(const OutputLevels &levels) {
    InputReport r{};
    r[0] = REPORT_OUTPUT;
    r[2] = levels.digitalOut;
    Put16(&r[4], levels.pwmOut[0]);
    Put16(&r[6], levels.pwmOut[1]);
    return r;
}

// One time per counter from byte 2 on, so debounce[1] starts at byte 4.
InputReport EncodeDebounceAnswer(const std::uint16_t (&debounce)[kCounters]) {
    InputReport r{};
    r[0] = REPORT_COUNTER_DEBOUNCE;
    for (int i = 0; i < kCounters; ++i)
        Put16(&r[2 + 2 * i], debounce[i]);
    return r;
}

StatusBlock DecodeStatus(const std::uint8_t *report) {
    StatusBlock s{};
    // Set from the constant, not copied from byte 0.
    s.type = REPORT_STATUS;
    s.digitalIn = report[1];
    for (int i = 0; i < 2; ++i)
        s.analogIn[i] = Get16(report + 2 + 2 * i);
    for (int i = 0; i < kCounters; ++i)
        s.counter[i] = Get16(report + 6 + 2 * i);
    return s;
}

Config1 DecodeConfig1Answer(const std::uint8_t *report) {
    return DecodeSetConfig1(report);
}

OutputLevels DecodeOutputAnswer(const std::uint8_t *report) {
    OutputLevels l;
    l.digitalOut = report[2];
    l.pwmOut[0] = Get16(report + 4);
    l.pwmOut[1] = Get16(report + 6);
    return l;
}

void DecodeDebounceAnswer(const std::uint8_t *report, std::uint16_t (&debounce)[kCounters]) {
    for (int i = 0; i < kCounters; ++i)
        debounce[i] = Get16(report + 2 + 2 * i);
}

std::string SimDeviceName(std::uint32_t card, unsigned instance) {
    // Even with all four numbers at eight hex digits the name takes 35 characters and the
    // terminator, so it fits.
    char name[40];
    std::snprintf(name, sizeof name, "%04X:%04X:%04X.%04X", unsigned{kCardBus},
                  unsigned{kCardVendor}, unsigned{CardProduct(card)}, instance);
    return name;
}

} // namespace hidcard
