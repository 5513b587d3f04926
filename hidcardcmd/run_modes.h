// hidcardcmd from its command line to its exit status.
#ifndef HIDCARDCMD_RUN_MODES_H
#define HIDCARDCMD_RUN_MODES_H

namespace hidcardcmd {

class Output;

// Parses the options, then lists the cards, runs one command, reads one
// status or runs the interactive mode.  Returns the exit status.
int runProgram(int argc, char **argv, Output &out);

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed, so that
// no descriptor the program opens later can take one of their numbers.
void openStandardDescriptors();

} // namespace hidcardcmd

#endif
