// The emulator's input commands, one per line, applied to a SimBus.
#pragma once

#include "hidcardsim/sim_bus.h"

#include <string>
#include <string_view>

namespace hidcardsim {

// The grammar, for the program's help text.
extern const char kCommandHelp[];

// Apply one command line.  Returns an empty text on success, else the
// reason it was refused (nothing has changed then).  Blank lines and lines
// starting with '#' are accepted and do nothing.
std::string RunCommand(SimBus &bus, std::string_view line);

} // namespace hidcardsim
