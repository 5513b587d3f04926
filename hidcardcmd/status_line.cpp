#include "status_line.h"

namespace hidcardcmd {

void formatStatus(Line &line, const StatusBlock &s) {
    line.text("STAT ").num(s.digitalIn);
    for (unsigned v : s.analogIn)
        line.text(" ").num(v);
    for (unsigned v : s.counter)
        line.text(" ").num(v);
}

void formatRaw(Line &line, const std::uint8_t (&report)[16]) {
    line.text("HEX");
    for (std::uint8_t b : report)
        line.text(" ").hex2(b);
}

} // namespace hidcardcmd
