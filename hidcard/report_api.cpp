// The report types of the public header, the read-back that does not wait
// for its answer, and the decoder of input reports.
#include "cards.h"

#include <cstddef>
#include <cstring>
#include <iterator>

namespace hidcard {

// Sends a card's query without waiting for the answer, and turns a raw input report into a
// caller's HidcardReport. The two entry points share no state: hidcard_ask maps a report type to
// its query and sends it, and the answer comes later as an input report like any other.
// hidcard_decode_report checks its arguments, picks a fill function by the report's first byte and
// uses no card.
static_assert(HIDCARD_REPORT_STATUS == REPORT_STATUS && HIDCARD_REPORT_CONFIG1 == REPORT_CONFIG1 &&
                  HIDCARD_REPORT_OUTPUT == REPORT_OUTPUT &&
                  HIDCARD_REPORT_COUNTER_DEBOUNCE == REPORT_COUNTER_DEBOUNCE,
              "the public report types are the card's");
// The record of library 1.2.0; later versions only append.
static_assert(sizeof(HidcardReport) == 56 && offsetof(HidcardReport, status) == 8 &&
                  offsetof(HidcardReport, output) == 24 && offsetof(HidcardReport, config) == 30 &&
                  offsetof(HidcardReport, debounce) == 44,
              "HidcardReport's layout is part of the interface");
// The smallest record size the decoder accepts, 56 bytes by the assert above.
inline constexpr std::uint32_t kReportSize12 = sizeof(HidcardReport);

namespace {

// The query whose answer has each type (0: none).
Command QueryOf(std::int32_t answer) {
    // Report and command numbers differ: the answer REPORT_OUTPUT is 3, its query CMD_QUERY_OUTPUT
    // is 4.
    switch (answer) {
    case REPORT_CONFIG1:
        return CMD_QUERY_CONFIG1;
    case REPORT_OUTPUT:
        return CMD_QUERY_OUTPUT;
    case REPORT_COUNTER_DEBOUNCE:
        return CMD_QUERY_COUNTER_DEBOUNCE;
    default:
        // Zero is no command, so status reports, which no query here asks for, are refused like
        // unknown types.
        return Command{};
    }
}

void FillStatus(const std::uint8_t *report, HidcardReport &out) {
    out.status = DecodeStatus(report);
}

void FillOutput(const std::uint8_t *report, HidcardReport &out) {
    const OutputLevels l = DecodeOutputAnswer(report);
    out.output.digital = l.digitalOut;
    out.output.pwm[0] = l.pwmOut[0];
    out.output.pwm[1] = l.pwmOut[1];
}

void FillConfig(const std::uint8_t *report, HidcardReport &out) {
    const Config1 c = DecodeConfig1Answer(report);
    // Two bits of mode per output, output 0 in the lowest.
    for (int i = 0; i < 8; ++i)
        out.config.digitalMode[i] = static_cast<std::uint8_t>((c.digitalMode >> (2 * i)) & 3);
    // A pwmMode of 0x06 gives output 0 mode 2 and output 1 mode 1.
    for (int i = 0; i < 2; ++i)
        out.config.pwmMode[i] = static_cast<std::uint8_t>((c.pwmMode >> (2 * i)) & 3);
    out.config.minReportInterval = c.minReportInterval;
    out.config.maxReportInterval = c.maxReportInterval;
}

void FillDebounce(const std::uint8_t *report, HidcardReport &out) {
    DecodeDebounceAnswer(report, out.debounce.time);
}

// Indexed by report type.
using Fill = void (*)(const std::uint8_t *, HidcardReport &);
// The order must follow the ReportType values; the assert below checks only the length.
constexpr Fill kFills[] = {nullptr, FillStatus, FillConfig, FillOutput, FillDebounce};
static_assert(std::size(kFills) == REPORT_COUNTER_DEBOUNCE + 1);

} // namespace

} // namespace hidcard

using namespace hidcard;

extern "C" {

int32_t hidcard_ask(int32_t card, int32_t answer) {
    CardUse use(card);
    if (!use.ok())
        return -1;
    const Command query = QueryOf(answer);
    if (query == Command{}) {
        SetError("Invalid query type %d (expected HIDCARD_REPORT_CONFIG1, HIDCARD_REPORT_OUTPUT or "
                 "HIDCARD_REPORT_COUNTER_DEBOUNCE)",
                 answer);
        return -1;
    }
    return SendReport(use.slot(), card, EncodeQuery(query)) == 0 ? 0 : -1;
}

int32_t hidcard_decode_report(const uint8_t report[16], HidcardReport *decoded) {
    if (report == nullptr) {
        SetError("Invalid report pointer NULL");
        return -1;
    }
    if (decoded == nullptr) {
        SetError("Invalid report record (NULL)");
        return -1;
    }
    // The caller must set size before the call.
    if (decoded->size < kReportSize12) {
        SetError("Invalid report record size %u (at least %u)",
                 static_cast<unsigned>(decoded->size), static_cast<unsigned>(kReportSize12));
        return -1;
    }
    const std::uint8_t type = report[0];
    // The range test must come first, as it bounds the index: it stops 5 and up, the null entry
    // stops 0.
    if (type >= std::size(kFills) || kFills[type] == nullptr) {
        SetError("Unknown report type %d", type);
        return -1;
    }
    // Starts zeroed, so sections of other report types read as 0. The caller's size is carried
    // over because the copy below overwrites it.
    HidcardReport out{};
    out.size = decoded->size;
    out.type = type;
    kFills[type](report, out);
    // Only this version's fields: a larger record's later ones are not ours.
    std::memcpy(decoded, &out, sizeof out);
    return 0;
}

} // extern "C"
