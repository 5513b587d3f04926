// The interactive mode for a person at a terminal (standard input and
// output both a terminal): a prompt naming the card, line editing, history
// kept across sessions and completion of command names through libedit, and
// the monitor's lines printed above the line being typed.
#ifndef HIDCARDCMD_TERMINAL_H
#define HIDCARDCMD_TERMINAL_H

#include "common/wake_fd.h"
#include "line_reader.h"
#include "stream_fd.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <histedit.h>
#include <pthread.h>
#include <string>

namespace hidcardcmd {

class Line;
class Output;

// True when standard input and standard output are both terminals.
bool atTerminal();

// The history file: $XDG_STATE_HOME/hidcardcmd/history, or
// ~/.local/state/hidcardcmd/history; empty when neither can be told.
std::string historyPath();

class Terminal : public Input {
  public:
    Terminal(std::int32_t boardId, Output &out);
    ~Terminal() override; // restores the terminal's settings
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;

    // False when libedit, the history or the wake-up descriptor could not
    // be set up.
    bool ok() const { return el_ != nullptr && hist_ != nullptr && wake_.IsOpen(); }

    // One edited line (with its newline, at most 1023 bytes); -1 at end of
    // input (Ctrl-D on an empty line), after a signal or once stopped.
    long next(char (&line)[kLineBufferSize]) override;
    void stop() override;

    // From any thread: prints line above the line being typed, which is
    // redrawn after it; while no line is being edited it is printed at once.
    void printAbove(Line &line);

  private:
    static ssize_t draw(void *self, const char *buf, std::size_t n); // libedit's output
    static int readChar(EditLine *el, wchar_t *c);
    static char *prompt(EditLine *el);
    static unsigned char complete(EditLine *el, int ch);
    int readCharHere(wchar_t *c);
    unsigned char completeHere();
    void showPending(bool redraw); // on the editing thread

    Output &out_;
    StreamFd in_;
    hidcard_common::WakeFd wake_; // stop() and pending lines
    std::atomic<bool> stopped_{false};
    FILE *drawing_ = nullptr;
    EditLine *el_ = nullptr;
    History *hist_ = nullptr;
    HistEvent event_{};
    std::string historyPath_;
    char prompt_[16];
    std::mbstate_t shift_{};

    pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
    bool editing_ = false;       // under lock_: next() is inside el_gets()
    std::size_t pendingLen_ = 0; // under lock_
    char pending_[16384];        // under lock_: lines to print above the prompt
};

} // namespace hidcardcmd

#endif
