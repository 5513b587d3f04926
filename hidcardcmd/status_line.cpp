/*
 * Formats status blocks and raw reports by appending to a Line the caller supplies; nothing is
 * printed here.
 */
#include "status_line.h"

namespace hidcardcmd {

void formatStatus(Line &line, const StatusBlock &s) {
    line.text("STAT ").num(s.digitalIn);
    for (unsigned v : s.analogIn)
        line.text(" ").num(v);
    for (unsigned v : s.counter)
        line.text(" ").num(v);
}

void formatLabelledStatus(Line &line, const StatusBlock &s) {
    char bits[5];
    // The highest input comes first: digitalIn 11 gives "01011", as i = 0 tests bit 4 and i = 4
    // bit 0.
    for (int i = 0; i < 5; ++i)
        bits[i] = (s.digitalIn >> (4 - i)) & 1 ? '1' : '0';
    line.text("STAT in ").text({bits, sizeof bits});
    line.text(" a0 ").num(s.analogIn[0]).text(" a1 ").num(s.analogIn[1]).text(" c");
    for (unsigned v : s.counter)
        line.text(" ").num(v);
}

void formatRaw(Line &line, const std::uint8_t (&report)[16]) {
    line.text("HEX");
    for (std::uint8_t b : report)
        line.text(" ").hex2(b);
}

} // namespace hidcardcmd
