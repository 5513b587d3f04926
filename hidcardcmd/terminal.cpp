#include "terminal.h"

#include "commands.h"
#include "mutex_guard.h"
#include "output.h"
#include "signals.h"

#include <atomic>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hidcardcmd {

namespace {

constexpr int kHistorySize = 1000;

// SIGWINCH while a line is edited: libedit learns the new width before it
// draws again.  The handler wakes the editing thread's poll.
std::atomic<int> resizeWakeFd{-1};
std::atomic<bool> resized{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

extern "C" void onResize(int) {
    const int savedErrno = errno;
    resized.store(true, std::memory_order_relaxed);
    const std::uint64_t one = 1;
    if (const int fd = resizeWakeFd.load(std::memory_order_relaxed); fd >= 0)
        (void)!write(fd, &one, sizeof one);
    errno = savedErrno;
}

// mkdir -p for the directories above path's last component, private to the
// user as the state directory should be.
void makeParents(const std::string &path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0700);
}

bool blank(const char *s) {
    return s[strspn(s, " \t\r\n\v\f")] == '\0';
}

} // namespace

bool atTerminal() {
    return isatty(0) == 1 && isatty(1) == 1;
}

std::string historyPath() {
    if (const char *state = getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/')
        return std::string(state) + "/hidcardcmd/history";
    const char *home = getenv("HOME");
    if (home == nullptr || home[0] != '/') {
        const passwd *pw = getpwuid(getuid());
        home = pw != nullptr ? pw->pw_dir : nullptr;
    }
    if (home == nullptr || home[0] != '/')
        return {};
    return std::string(home) + "/.local/state/hidcardcmd/history";
}

Terminal::Terminal(std::int32_t boardId, Output &out) : out_(out), in_(0, O_RDONLY) {
    snprintf(prompt_, sizeof prompt_, "card %d> ", static_cast<int>(boardId));
    wake_.Open();
    // libedit decodes what is typed by the locale's character set.
    setlocale(LC_CTYPE, "");
    hist_ = history_init();
    // libedit draws through a stream of ours that writes through out_, so a
    // terminal that nobody reads holds it no longer than the program's own
    // lines (until a signal).  The descriptors stay the terminal's.
    static const cookie_io_functions_t kDrawing = {nullptr, &Terminal::draw, nullptr, nullptr};
    drawing_ = fopencookie(this, "w", kDrawing);
    if (drawing_ == nullptr || hist_ == nullptr)
        return;
    el_ = el_init_fd("hidcardcmd", stdin, drawing_, stderr, 0, 1, 2);
    if (el_ == nullptr)
        return;
    history(hist_, &event_, H_SETSIZE, kHistorySize);
    history(hist_, &event_, H_SETUNIQUE, 1);
    historyPath_ = historyPath();
    if (!historyPath_.empty())
        history(hist_, &event_, H_LOAD, historyPath_.c_str());
    el_set(el_, EL_CLIENTDATA, this);
    el_set(el_, EL_EDITOR, "emacs");
    el_set(el_, EL_PROMPT, &Terminal::prompt);
    el_set(el_, EL_HIST, history, hist_);
    el_set(el_, EL_GETCFN, &Terminal::readChar);
    // The wide form keeps the names as given; the narrow one copies them and
    // never frees the copies.
    el_wset(el_, EL_ADDFN, L"hidcardcmd-complete", L"complete a command name", &Terminal::complete);
    el_set(el_, EL_BIND, "^I", "hidcardcmd-complete", nullptr);
    el_source(el_, nullptr); // the user's ~/.editrc, as every editline program reads it
    resizeWakeFd.store(wake_.Fd(), std::memory_order_relaxed);
    struct sigaction sa {};
    sa.sa_handler = onResize;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &sa, nullptr);
}

Terminal::~Terminal() {
    signal(SIGWINCH, SIG_DFL);
    resizeWakeFd.store(-1, std::memory_order_relaxed);
    if (el_ != nullptr)
        el_end(el_);
    if (hist_ != nullptr)
        history_end(hist_);
    if (drawing_ != nullptr)
        fclose(drawing_);
    pthread_mutex_destroy(&lock_);
}

ssize_t Terminal::draw(void *self, const char *buf, std::size_t n) {
    static_cast<Terminal *>(self)->out_.writeText({buf, n});
    return static_cast<ssize_t>(n); // what a gone reader drops counts as written
}

char *Terminal::prompt(EditLine *el) {
    void *self = nullptr;
    el_get(el, EL_CLIENTDATA, &self);
    return static_cast<Terminal *>(self)->prompt_;
}

int Terminal::readChar(EditLine *el, wchar_t *c) {
    void *self = nullptr;
    el_get(el, EL_CLIENTDATA, &self);
    return static_cast<Terminal *>(self)->readCharHere(c);
}

unsigned char Terminal::complete(EditLine *el, int) {
    void *self = nullptr;
    el_get(el, EL_CLIENTDATA, &self);
    return static_cast<Terminal *>(self)->completeHere();
}

// One character for libedit: 1, 0 at end of input, -1 once stopped or
// after a signal.  Bytes are read one by one without waiting; while none
// comes, the lines the monitor queued are printed.
int Terminal::readCharHere(wchar_t *c) {
    for (bool ready = !in_.mayBlock();;) {
        if (stopped_.load(std::memory_order_acquire) ||
            signalReceived.load(std::memory_order_relaxed))
            return -1;
        if (resized.exchange(false, std::memory_order_relaxed))
            el_resize(el_);
        showPending(true);
        char byte;
        const ssize_t n = ready ? in_.read(&byte, 1) : -1;
        if (n == 1) {
            wchar_t wc;
            const std::size_t used = mbrtowc(&wc, &byte, 1, &shift_);
            if (used == static_cast<std::size_t>(-2))
                continue; // more bytes of one character to come
            if (used == static_cast<std::size_t>(-1)) {
                shift_ = {};
                wc = static_cast<unsigned char>(byte);
            }
            *c = wc;
            return 1;
        }
        if (n == 0)
            return 0;
        if (ready && errno != EAGAIN && errno != EINTR)
            return -1;
        pollfd fds[3] = {
            {in_.fd(), POLLIN, 0}, {wake_.Fd(), POLLIN, 0}, {signalWakeFd(), POLLIN, 0}};
        if (poll(fds, 3, -1) < 0 && errno != EINTR)
            return -1;
        if (fds[1].revents != 0)
            wake_.Drain();
        ready = fds[0].revents != 0;
    }
}

// Prints the queued lines where the line being typed was, then (redraw)
// has libedit draw the prompt and the line again below them.
void Terminal::showPending(bool redraw) {
    char text[sizeof pending_ + 32];
    std::size_t len = 0;
    {
        MutexGuard g(lock_);
        if (pendingLen_ == 0)
            return;
        if (redraw) {
            // Back to the first row of the edited line, then erase to the end
            // of the screen.
            const LineInfo *li = el_line(el_);
            int columns = 80;
            el_get(el_, EL_GETTC, "co", &columns, nullptr);
            const long offset = static_cast<long>(strlen(prompt_)) + (li->cursor - li->buffer);
            const long up = columns > 0 ? offset / columns : 0;
            len = static_cast<std::size_t>(up > 0 ? snprintf(text, 32, "\r\x1b[%ldA\x1b[J", up)
                                                  : snprintf(text, 32, "\r\x1b[J"));
        }
        memcpy(text + len, pending_, pendingLen_);
        len += pendingLen_;
        pendingLen_ = 0;
    }
    out_.writeText({text, len});
    if (redraw)
        el_set(el_, EL_REFRESH);
}

void Terminal::printAbove(Line &line) {
    MutexGuard g(lock_);
    if (!editing_) {
        out_.putFlush(line);
        return;
    }
    const std::string_view s = line.terminated();
    if (s.size() > sizeof pending_ - pendingLen_)
        return; // the editing thread is far behind: drop rather than wait
    memcpy(pending_ + pendingLen_, s.data(), s.size());
    pendingLen_ += s.size();
    wake_.Signal();
}

long Terminal::next(char (&line)[kLineBufferSize]) {
    {
        MutexGuard g(lock_);
        editing_ = true;
    }
    int count = 0;
    const char *text = el_gets(el_, &count);
    {
        MutexGuard g(lock_);
        editing_ = false;
    }
    showPending(false); // what came after the last key, below the finished line
    if (text == nullptr || count <= 0 || stopped_.load(std::memory_order_acquire))
        return -1;
    std::size_t len = static_cast<std::size_t>(count);
    if (len > kLineBufferSize - 1)
        len = kLineBufferSize - 1;
    memcpy(line, text, len);
    line[len] = '\0';
    if (!blank(line)) {
        history(hist_, &event_, H_ENTER, line);
        if (!historyPath_.empty()) {
            makeParents(historyPath_);
            history(hist_, &event_, H_SAVE, historyPath_.c_str());
            chmod(historyPath_.c_str(), 0600);
        }
    }
    return static_cast<long>(len);
}

void Terminal::stop() {
    stopped_.store(true, std::memory_order_release);
    wake_.Signal();
}

// Tab in the first word (or the word after "help") completes a command name: the one name that
// fits, or the longest common start of several (listed when it adds nothing).
unsigned char Terminal::completeHere() {
    const LineInfo *li = el_line(el_);
    const char *start = li->buffer;
    while (start < li->cursor && (*start == ' ' || *start == '\t'))
        ++start;
    std::string_view typed(start, static_cast<std::size_t>(li->cursor - start));
    // The word after "help" is a command name too.
    if (typed.starts_with("help ") || typed.starts_with("help\t"))
        typed.remove_prefix(typed.find_first_not_of(" \t", 4));
    if (typed.find_first_of(" \t") != std::string_view::npos)
        return CC_ERROR; // only command names are completed
    std::string_view common;
    std::size_t matches = 0;
    for (std::size_t i = 0; i < cmdCount(); ++i) {
        const std::string_view name = cmdName(i);
        if (!name.starts_with(typed))
            continue;
        if (matches++ == 0) {
            common = name;
            continue;
        }
        std::size_t n = 0;
        while (n < common.size() && n < name.size() && common[n] == name[n])
            ++n;
        common = common.substr(0, n);
    }
    if (matches == 0)
        return CC_ERROR;
    std::string insert(common.substr(typed.size()));
    if (matches == 1)
        insert += ' ';
    if (!insert.empty()) {
        el_insertstr(el_, insert.c_str());
        return CC_REFRESH;
    }
    std::string list = "\n";
    for (std::size_t i = 0; i < cmdCount(); ++i)
        if (cmdName(i).starts_with(typed))
            list.append(cmdName(i)).append("  ");
    list += '\n';
    out_.writeText(list);
    return CC_REDISPLAY;
}

} // namespace hidcardcmd
