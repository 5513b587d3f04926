// The card's report formats: 8-byte output reports to the card, 16-byte input
// reports from it.  Pure functions, no I/O; 16-bit fields are big-endian on
// the wire and host order everywhere else.  Both the library and the card
// emulator build and read reports only through this header.
#pragma once

#include "hidcard/hidcard.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace hidcard {

// A card's identity on the bus: USB, vendor 0x10CF, product 0x55F0 + its
// number (computed unsigned, so card 4 is 0x55F4 and no card is cut to 16 bits).
inline constexpr std::uint16_t kCardBus = 0x0003;
inline constexpr std::uint16_t kCardVendor = 0x10CF;
inline constexpr std::uint32_t kCardProductBase = 0x55F0;
constexpr std::uint32_t CardProduct(std::uint32_t card) {
    return kCardProductBase + card;
}

// The name of card `card`'s socket on the sim bus: BBBB:VVVV:PPPP.NNNN in
// upper-case hex (bus, vendor, product, instance), e.g. "0003:10CF:55F2.0001"
// for card 2, instance 1.
std::string SimDeviceName(std::uint32_t card, unsigned instance);

inline constexpr std::size_t kOutputReportSize = 8;
inline constexpr std::size_t kInputReportSize = 16;
inline constexpr std::size_t kWriteSize = kOutputReportSize + 1; // report id first
inline constexpr std::size_t kReadSize = kInputReportSize + 1;   // report id first

using OutputReport = std::array<std::uint8_t, kOutputReportSize>;
using InputReport = std::array<std::uint8_t, kInputReportSize>;

// Offset 0 of an output report.
enum Command : std::uint8_t {
    CMD_SET_CONFIG1 = 1,
    CMD_QUERY_CONFIG1 = 2,
    CMD_SET_OUTPUT = 3,
    CMD_QUERY_OUTPUT = 4,
    CMD_SET_COUNTER_DEBOUNCE = 5,
    CMD_QUERY_COUNTER_DEBOUNCE = 6,
};

// Offset 0 of an input report.
enum ReportType : std::uint8_t {
    REPORT_STATUS = 1,
    REPORT_CONFIG1 = 2,
    REPORT_OUTPUT = 3,
    REPORT_COUNTER_DEBOUNCE = 4,
};

// Selector byte of CMD_SET_COUNTER_DEBOUNCE: counter index in bits 0..3.
inline constexpr std::uint8_t kSelectCounterValue = 0x10;
inline constexpr std::uint8_t kSelectDebounceTime = 0x20;
inline constexpr std::uint8_t kSelectIndexMask = 0x0F;

inline constexpr int kCounters = 5;

// Modes and report intervals, as CMD_SET_CONFIG1 sends them and
// REPORT_CONFIG1 answers them.
struct Config1 {
    std::uint8_t pwmMode = 0;
    std::uint16_t digitalMode = 0;
    std::uint16_t minReportInterval = 0;
    std::uint16_t maxReportInterval = 0;
    bool operator==(const Config1 &) const = default;
};

// The change carried by CMD_SET_OUTPUT.
struct OutputChange {
    std::uint8_t digitalMask = 0;
    std::uint8_t digitalValues = 0; // only bits under digitalMask
    std::uint8_t pwmFlags = 0;      // bit 0: pwm[0] valid, bit 1: pwm[1] valid
    std::uint16_t pwm[2] = {0, 0};
    bool operator==(const OutputChange &) const = default;
};

// The outputs as REPORT_OUTPUT answers them.
struct OutputLevels {
    std::uint8_t digitalOut = 0;
    std::uint16_t pwmOut[2] = {0, 0};
    bool operator==(const OutputLevels &) const = default;
};

// One CMD_SET_COUNTER_DEBOUNCE: load a value, set a debounce time, or both.
struct CounterChange {
    std::uint8_t index = 0;
    bool loadValue = false;
    std::uint16_t value = 0;
    bool setDebounce = false;
    std::uint16_t debounceTime = 0;
    bool operator==(const CounterChange &) const = default;
};

inline void Put16(std::uint8_t *at, std::uint16_t v) {
    at[0] = static_cast<std::uint8_t>(v >> 8);
    at[1] = static_cast<std::uint8_t>(v);
}
inline std::uint16_t Get16(const std::uint8_t *at) {
    return static_cast<std::uint16_t>((at[0] << 8) | at[1]);
}

// Library to card.
OutputReport EncodeSetConfig1(const Config1 &config);
OutputReport EncodeSetOutput(const OutputChange &change);
OutputReport EncodeSetCounter(const CounterChange &change);
OutputReport EncodeQuery(Command query);

// Card side of the same reports (the emulator reads them with these).
Config1 DecodeSetConfig1(const std::uint8_t *report);
OutputChange DecodeSetOutput(const std::uint8_t *report);
CounterChange DecodeSetCounter(const std::uint8_t *report);

// Card to library.
InputReport EncodeStatus(const StatusBlock &status);
InputReport EncodeConfig1Answer(const Config1 &config);
InputReport EncodeOutputAnswer(const OutputLevels &levels);
InputReport EncodeDebounceAnswer(const std::uint16_t (&debounce)[kCounters]);

// Library side of the input reports.  Each decoder reads only its fields.
StatusBlock DecodeStatus(const std::uint8_t *report);
Config1 DecodeConfig1Answer(const std::uint8_t *report);
OutputLevels DecodeOutputAnswer(const std::uint8_t *report);
void DecodeDebounceAnswer(const std::uint8_t *report, std::uint16_t (&debounce)[kCounters]);

} // namespace hidcard
