/*
 * Puts one output report into words for the log. DescribeOutputReport checks the length, has the
 * protocol decoders unpack the bytes behind the report id, and words the result with the helpers
 * Modes and Outputs. An empty string means nothing to log, so the card prefix is added only to
 * text that exists. No state is kept between calls.
 */
#include "hidcardsim/output_text.h"

#include "hidcard/protocol.h"

namespace hidcardsim {

namespace {

// Each channel takes two bits, lowest channel first: bits 6 (binary 0110) with count 2 gives "2
// 1".
std::string Modes(unsigned bits, int count) {
    std::string out;
    for (int i = 0; i < count; ++i)
        out += (i ? " " : "") + std::to_string((bits >> (2 * i)) & 3);
    return out;
}

std::string Outputs(const hidcard::OutputChange &c) {
    std::string out;
    for (int i = 0; i < 8; ++i)
        if (c.digitalMask & (1u << i))
            out += (out.empty() ? "digital out " : ", ") + std::to_string(i) +
                   (c.digitalValues & (1u << i) ? " on" : " off");
    // The "; " appears only when digital outputs were listed before, or between two PWM entries.
    for (int i = 0; i < 2; ++i)
        if (c.pwmFlags & (1u << i))
            out += (out.empty() ? "" : "; ") + std::string("PWM ") + std::to_string(i) + " = " +
                   std::to_string(c.pwm[i]);
    return out;
}

} // namespace

std::string DescribeOutputReport(int card, const std::uint8_t *data, std::size_t len) {
    if (len != hidcard::kWriteSize)
        return {};
    const std::uint8_t *r = data + 1; // past the report id
    std::string what;
    switch (r[0]) {
    case hidcard::CMD_SET_OUTPUT:
        what = Outputs(hidcard::DecodeSetOutput(r));
        break;
    case hidcard::CMD_SET_CONFIG1: {
        const hidcard::Config1 c = hidcard::DecodeSetConfig1(r);
        what = "PWM modes " + Modes(c.pwmMode, 2) + "; digital modes " + Modes(c.digitalMode, 8) +
               "; report interval " + std::to_string(c.minReportInterval) + ".." +
               std::to_string(c.maxReportInterval);
        break;
    }
    case hidcard::CMD_SET_COUNTER_DEBOUNCE: {
        const hidcard::CounterChange c = hidcard::DecodeSetCounter(r);
        const std::string counter = "counter " + std::to_string(c.index);
        if (c.loadValue)
            what = counter + " = " + std::to_string(c.value);
        // Both changes read "counter 1 = 5, debounce 10"; a debounce alone reads "counter 1
        // debounce 10".
        if (c.setDebounce)
            what += (what.empty() ? counter : ",") + " debounce " + std::to_string(c.debounceTime);
        break;
    }
    default:
        break;
    }
    return what.empty() ? what : "card " + std::to_string(card) + ": " + what;
}

} // namespace hidcardsim
