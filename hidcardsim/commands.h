// The emulator's input commands, one per line, applied to the cards of
// whichever transport carries them.
#pragma once

#include "hidcardsim/card_bus.h"

#include <string>
#include <string_view>

namespace hidcardsim {

// The grammar, for the program's help text.
extern const char kCommandHelp[];

// Apply one command line.  Returns an empty text on success, else the
// reason it was refused (nothing has changed then).  Blank lines and lines
// starting with '#' are accepted and do nothing.
std::string RunCommand(CardBus &bus, std::string_view line);

} // namespace hidcardsim
