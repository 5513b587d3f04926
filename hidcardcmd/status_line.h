// The card's status and raw reports as hidcardcmd prints them.
#ifndef HIDCARDCMD_STATUS_LINE_H
#define HIDCARDCMD_STATUS_LINE_H

#include "hidcard/hidcard.h"
#include "output.h"

namespace hidcardcmd {

// "STAT" and the digital inputs, both analog inputs and the five counters.
void formatStatus(Line &line, const StatusBlock &status);
// The same for a person: "STAT in <I4..I0 as bits> a0 <v> a1 <v> c <five
// counters>", for example "STAT in 01011 a0 352 a1 671 c 12 0 0 0 0".
void formatLabelledStatus(Line &line, const StatusBlock &status);
// "HEX" and the 16 bytes of one input report, " %02x" each.
void formatRaw(Line &line, const std::uint8_t (&report)[16]);

} // namespace hidcardcmd

#endif
