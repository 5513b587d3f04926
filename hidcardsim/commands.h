// The emulator's input commands, one per line, and the demo's moving
// inputs, applied to the cards of whichever transport carries them.
#pragma once

#include "hidcardsim/emulator.h"

#include <string>
#include <string_view>
#include <vector>

namespace hidcardsim {

// The grammar, for the program's help text.
extern const char kCommandHelp[];

// Apply one command line.  Returns an empty text on success, else the
// reason it was refused (nothing has changed then).  Blank lines and lines
// starting with '#' are accepted and do nothing.
std::string RunCommand(Emulator &bus, std::string_view line);

// Step `tick` of the demo (one a quarter second): digital inputs count,
// analog 0 ramps up and analog 1 down, counter 0 counts.  Each card's inputs
// change together, so every status report shows one whole step.
void DemoStep(Emulator &bus, const std::vector<int> &cards, unsigned tick);

} // namespace hidcardsim
