// hidcardcmd: the hidcard library's operations as text commands.
#include "output.h"
#include "run_modes.h"

#include <csignal>

int main(int argc, char **argv) {
    hidcardcmd::openStandardDescriptors();
    // A closed pipe on standard output ends the program, as any filter.
    signal(SIGPIPE, SIG_DFL);
    static hidcardcmd::Output out(1);
    const int status = hidcardcmd::runProgram(argc, argv, out);
    out.flush();
    return status;
}
