// The readable log of hidcardsim -v: what one output report received by a
// card sets, in words, so an emulated card's outputs can be followed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace hidcardsim {

// One line without its newline, e.g. "card 0: digital out 3 on, 5 off;
// PWM 1 = 1023", for the 9-byte write of a setting report (report id
// first); "" for queries, output reports that change nothing and writes of
// other lengths.
std::string DescribeOutputReport(int card, const std::uint8_t *data, std::size_t len);

} // namespace hidcardsim
