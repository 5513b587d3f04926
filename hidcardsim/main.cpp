// hidcardsim: emulated cards on the sim bus, serving alone or around one
// command.
#include "common/sim_dir.h"
#include "hidcardsim/commands.h"
#include "hidcardsim/line_reader.h"
#include "hidcardsim/output_text.h"
#include "hidcardsim/sim_bus.h"
#include "hidcardsim/uhid_transport.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <getopt.h>
#include <memory>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <vector>

// Spawn hands this to the command, after Setup has put its own variables in.
extern char **environ;

namespace {

// This is a printf format whose one %s takes kCommandHelp, so a literal percent sign added to the
// text must be doubled.
const char kUsage[] = "usage: hidcardsim [options]                 serve until SIGINT or SIGTERM\n"
                      "       hidcardsim [options] -- CMD ARGS...  serve while CMD runs\n"
                      "\n"
                      "Emulates K8055 cards 0..3 on the sim bus: each card is a SOCK_SEQPACKET\n"
                      "socket named 0003:10CF:55F<card>.000<card+1> in one directory, which the\n"
                      "hidcard library uses when HIDCARD_SIM_DIR names that directory.\n"
                      "\n"
                      "options:\n"
                      "  -c CARDS   cards to emulate: a number 0..3 or a comma-separated list\n"
                      "             (-c 0,2); may be repeated; card 0 alone when not given\n"
                      "  -d DIR     serve in DIR (it must exist) instead of a private directory\n"
                      "  -l FILE    log every output report received, one line each:\n"
                      "             <card> <bytes as received, lower-case hex, one blank apart>\n"
                      "  -v         tell on standard error what each setting report received\n"
                      "             sets (outputs, PWM values, modes and intervals, counters),\n"
                      "             e.g. \"hidcardsim: card 0: digital out 3 on; PWM 1 = 512\"\n"
                      "  --demo     move the inputs of every card four times a second: digital\n"
                      "             inputs count, analog 0 ramps up and analog 1 down, counter 0\n"
                      "             counts\n"
                      "  --uhid     make the cards kernel HID devices through /dev/uhid instead\n"
                      "             (hidraw, so any HID program sees them; needs the uhid module\n"
                      "             and write access to /dev/uhid); no socket directory then, and\n"
                      "             HIDCARD_SIM_DIR is removed from CMD's environment\n"
                      "  -h         this text\n"
                      "\n"
                      "Serving alone, it prints HIDCARD_SIM_DIR=<directory> on standard output\n"
                      "(not with --uhid) and reads input commands from standard input (end of\n"
                      "input only stops the commands).  A private directory is removed when it\n"
                      "ends.\n"
                      "\n"
                      "With -- CMD, it makes a private directory (or uses -d DIR), exports\n"
                      "HIDCARD_SIM_DIR and HIDCARD_SIM_CONTROL (a FIFO inside that directory\n"
                      "that takes input commands, any number of writers one after another) to\n"
                      "CMD and exits with CMD's exit status: 128+N if CMD was killed by signal\n"
                      "N, 127 if CMD cannot be run.  Standard input, standard output and the\n"
                      "terminal's SIGINT and SIGQUIT belong to CMD; SIGTERM and SIGHUP are\n"
                      "passed on to CMD; hidcardsim's own messages go to standard error.\n"
                      "\n"
                      "Input commands, one per line:\n"
                      "%s"
                      "\n"
                      "The emulated card:\n"
                      "  at power-on (start and every plug): PWM modes 0, digital modes 0,\n"
                      "  minimum report interval 10 and maximum 100 (units of 100 us), outputs\n"
                      "  0, PWM values 0, debounce time 1 and count 0 for every counter; inputs\n"
                      "  keep their values across unplug and plug.\n"
                      "  It applies every setting report (configuration; digital levels under\n"
                      "  the mask and PWM values under their flags; counter load under 0x10 and\n"
                      "  debounce time under 0x20 of the selector, counters 0..4) and answers\n"
                      "  each query at once.  Writes of other lengths than 9 bytes are logged\n"
                      "  and otherwise ignored.\n"
                      "  Status reports go out at once when an input or counter changed, but no\n"
                      "  sooner than the minimum interval after the last one, and at least\n"
                      "  every maximum interval (a maximum below 10 counts as 10).\n"
                      "  Counters count the pulse command only; the debounce time is stored and\n"
                      "  answered, and has no other effect.\n"
                      "\n"
                      "Faults (fault CARD NAME on|off):\n"
                      "  no-answer      queries are not answered\n"
                      "  no-status      no status reports at all\n"
                      "  short          status reports are 15 bytes long\n"
                      "  unknown-type   a report of type 0x7F goes out before each status report\n"
                      "  refuse-writes  the reading side of every connection is shut down, so\n"
                      "                 writes fail at once (off affects new connections only)\n"
                      "  stall          connections are no longer read: writes block once full\n"
                      "  flood          status reports in bursts of 64, back to back\n"
                      "  (refuse-writes and stall act on the sim bus only)\n";

// The statuses hidcardsim gives on its own account; once a command has run, that command's status
// takes their place.
constexpr int kUsageError = 2;
constexpr int kSetupError = 1;
constexpr int kCannotRun = 127;

// ParseOptions fills it and Server keeps a reference to it, so it must outlive the server. The
// command pointer leads into argv.
struct Options {
    std::vector<int> cards;
    std::string dir;
    std::string logFile;
    bool demo = false;
    bool uhid = false;
    bool verbose = false;
    char **command = nullptr; // after --
};

// Each piece between commas must be exactly one digit 0 to 3, so an empty list, "0," and "12" are
// refused. Cards ahead of a bad piece have been added by then, which does not matter as the caller
// gives up. Duplicates stay in the list, and AddCard ignores the repeat.
bool AddCards(const char *list, std::vector<int> &cards) {
    std::string text(list);
    std::size_t at = 0;
    do {
        const std::size_t comma = text.find(',', at);
        // For "0,2" the comma at 1 gives "0" and moves at to 2; then no comma is found, npos as
        // the length takes the rest, "2", and the loop ends.
        const std::string one = text.substr(at, comma == std::string::npos ? comma : comma - at);
        if (one.size() != 1 || one[0] < '0' || one[0] > '3')
            return false;
        cards.push_back(one[0] - '0');
        at = comma == std::string::npos ? comma : comma + 1;
    } while (at != std::string::npos);
    return true;
}

// Returns -1 to go on, else the exit status.
int ParseOptions(int argc, char **argv, Options &o) {
    // 'D' and 'U' are only internal codes for the long options: they are missing from the short
    // option string, so -D and -U are refused.
    static const option kLong[] = {{"demo", no_argument, nullptr, 'D'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {"uhid", no_argument, nullptr, 'U'},
                                   {nullptr, 0, nullptr, 0}};
    int c;
    // The leading + stops parsing at the first argument that is not an option, so nothing after it
    // is taken for an option of hidcardsim.
    while ((c = getopt_long(argc, argv, "+c:d:l:vh", kLong, nullptr)) != -1) {
        switch (c) {
        case 'c':
            if (!AddCards(optarg, o.cards)) {
                std::fprintf(stderr, "hidcardsim: -c takes cards 0..3 (e.g. -c 0,2), not \"%s\"\n",
                             optarg);
                return kUsageError;
            }
            break;
        case 'd':
            o.dir = optarg;
            break;
        case 'l':
            o.logFile = optarg;
            break;
        case 'D':
            o.demo = true;
            break;
        case 'v':
            o.verbose = true;
            break;
        case 'U':
            o.uhid = true;
            break;
        case 'h':
            std::printf(kUsage, hidcardsim::kCommandHelp);
            return 0;
        default:
            std::fprintf(stderr, "hidcardsim: -h tells the options\n");
            return kUsageError;
        }
    }
    if (optind < argc) {
        // getopt_long steps over "--", which leaves it just before optind. In "hidcardsim -v --
        // ls" optind is 3 and argv[2] is "--"; in "hidcardsim ls" optind is 1 and argv[0] is the
        // program name, so the command is refused.
        if (std::strcmp(argv[optind - 1], "--") != 0) {
            std::fprintf(stderr, "hidcardsim: unexpected argument \"%s\" (a command follows --)\n",
                         argv[optind]);
            return kUsageError;
        }
        // argv ends with a null pointer, so its tail is already the argument list that
        // posix_spawnp wants.
        o.command = argv + optind;
    } else if (optind > 1 && std::strcmp(argv[optind - 1], "--") == 0) {
        std::fprintf(stderr, "hidcardsim: no command after --\n");
        return kUsageError;
    }
    if (o.uhid && !o.dir.empty()) {
        std::fprintf(stderr, "hidcardsim: -d has no meaning with --uhid\n");
        return kUsageError;
    }
    if (o.cards.empty())
        o.cards.push_back(0);
    return -1;
}

// The report log: one write(2) per line, so a reader sees whole lines.
class ReportLog {
  public:
    explicit ReportLog(std::string path) : path_(std::move(path)) {
        // An existing log is emptied. O_APPEND puts each write at the current end of the file, and
        // O_CLOEXEC keeps the descriptor out of the command.
        fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        if (fd_ < 0)
            throw std::system_error(errno, std::generic_category(),
                                    "cannot open report log " + path_);
    }
    ~ReportLog() { close(fd_); }

    void Write(int card, const std::uint8_t *data, std::size_t len) {
        static const char kHex[] = "0123456789abcdef";
        // Room for the card number and at least 1024 bytes at three characters each.
        char line[16 + 3 * 1024];
        std::size_t n = static_cast<std::size_t>(std::snprintf(line, sizeof line, "%d", card));
        // The bound leaves space for one more byte and the newline; a report too long for the line
        // is cut. Card 0 with the bytes 0x05 0xFF gives "0 05 ff".
        for (std::size_t i = 0; i < len && n + 4 < sizeof line; ++i) {
            line[n++] = ' ';
            line[n++] = kHex[data[i] >> 4];
            line[n++] = kHex[data[i] & 15];
        }
        line[n++] = '\n';
        std::size_t done = 0;
        while (done < n) {
            const ssize_t w = write(fd_, line + done, n - done);
            if (w < 0 && errno == EINTR)
                continue;
            // The rest of this line is given up. Later reports are still tried, but the failure is
            // told only once, so a full disk does not flood standard error.
            if (w <= 0) {
                if (!failed_)
                    std::fprintf(stderr, "hidcardsim: cannot write report log %s: %s\n",
                                 path_.c_str(), std::strerror(errno));
                failed_ = true;
                return;
            }
            done += static_cast<std::size_t>(w);
        }
    }

  private:
    std::string path_;
    int fd_ = -1;
    bool failed_ = false; // written under the emulator's lock, like the log
};

// hidcardsim -v: one line on standard error per setting report, written at
// once (the hook runs on the server thread).
void TellOutputs(int card, const std::uint8_t *data, std::size_t len) {
    const std::string what = hidcardsim::DescribeOutputReport(card, data, len);
    if (what.empty())
        return;
    const std::string line = "hidcardsim: " + what + "\n";
    // Setup ignores SIGPIPE, so a reader that has gone shows up here as an error and does not end
    // the process.
    if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
        // Nobody reads standard error any more: nothing to tell.
    }
}

// Without O_NONBLOCK, opening a FIFO for reading would wait for a writer. The flag also makes an
// empty read give EAGAIN, which LineReader takes as nothing yet. On failure the result is -1,
// which poll skips, so the server goes on without commands.
int OpenFifo(const std::string &path) {
    int fd;
    do
        fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        std::fprintf(stderr, "hidcardsim: cannot open control FIFO %s: %s\n", path.c_str(),
                     std::strerror(errno));
    return fd;
}

// Undoes for the command what Setup did to the signals of hidcardsim: the mask is emptied and the
// listed signals get their default action back. Returns the process id, or -1 once the reason has
// been told.
pid_t Spawn(char **command) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, restore;
    sigemptyset(&none);
    sigemptyset(&restore);
    for (int sig : {SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGHUP, SIGCHLD})
        sigaddset(&restore, sig);
    // An ignored or blocked signal would survive exec into CMD.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &restore);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    // Looks the command up in PATH and returns the error number itself, so the message uses rc and
    // not errno.
    const int rc = posix_spawnp(&pid, command[0], nullptr, &attr, command, environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "hidcardsim: cannot run %s: %s\n", command[0], std::strerror(rc));
        return -1;
    }
    return pid;
}

// Run calls Setup, Loop and Cleanup in that order, on one thread. Cleanup also follows a Setup
// that failed halfway, so every member starts with a value that means there is nothing to release.
class Server {
  public:
    explicit Server(const Options &o) : o_(o) {}
    int Run();

  private:
    int Setup();
    void Loop();
    void Cleanup();
    void OnLine(std::string_view line, bool tooLong);
    void ReadSignals();

    const Options &o_;
    // True only for a directory made here; one given with -d is never removed.
    bool privateDir_ = false;
    // An empty fifo_ means that commands come from standard input; Loop and Cleanup both go by it.
    std::string dir_, fifo_;
    // Declared before bus_, and so destroyed after it, because the receive hook holds a plain
    // pointer to the log.
    std::unique_ptr<ReportLog> log_;
    std::unique_ptr<hidcardsim::Emulator> bus_;
    int sigFd_ = -1, cmdFd_ = -1, timerFd_ = -1;
    // The running command, or -1 before it starts and once it has been reaped.
    pid_t child_ = -1;
    bool done_ = false;
    int status_ = 0;
};

// Returns -1 when there is something to serve, else the exit status; most failures throw. The
// order matters: signals are blocked before the command can end, the environment is set before the
// emulator starts its thread, and the cards are present before the command runs or the directory
// is printed.
int Server::Setup() {
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    // Blocked, these wait for signalfd instead of interrupting. With SIGCHLD blocked ahead of
    // Spawn, even a command that ends at once leaves a signal for Loop to find.
    for (int sig : {SIGTERM, SIGHUP, SIGCHLD})
        sigaddset(&set, sig);
    if (o_.command) {
        // The terminal sends Ctrl-C to the whole foreground group. Ignoring it here keeps the
        // cards present until the command has dealt with it.
        std::signal(SIGINT, SIG_IGN);
        std::signal(SIGQUIT, SIG_IGN);
    } else {
        sigaddset(&set, SIGINT);
    }
    sigprocmask(SIG_BLOCK, &set, nullptr);
    sigFd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sigFd_ < 0)
        throw std::system_error(errno, std::generic_category(), "signalfd");

    if (o_.uhid && !o_.command) {
        // Serving alone over uhid needs no directory at all.
    } else if (o_.dir.empty()) {
        // An empty TMPDIR counts as unset. mkdtemp writes the final name over the X's in place, so
        // tmpl afterwards holds the real path; the directory is made with mode 0700.
        const char *tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/hidcardsim.XXXXXX";
        if (!mkdtemp(tmpl.data()))
            throw std::system_error(errno, std::generic_category(),
                                    "cannot make a directory like " + tmpl);
        dir_ = tmpl;
        privateDir_ = true;
    } else {
        // The library ignores the cards of a directory where another user
        // could plant a socket or take a card's name first: never serve there.
        struct stat st;
        const char *why = nullptr;
        if (stat(o_.dir.c_str(), &st) == 0 &&
            (why = hidcard_common::SimDirRefusal(st, geteuid())) != nullptr)
            throw std::runtime_error("refusing to serve in " + o_.dir + ": " + why +
                                     ", so the library would ignore its cards (give -d a "
                                     "directory of your own that only you may write to, "
                                     "mode 0700, or leave -d out)");
        dir_ = o_.dir;
    }
    if (o_.command) {
        fifo_ = dir_ + "/control";
        if (mkfifo(fifo_.c_str(), 0600) != 0) {
            const std::string path = fifo_;
            // Cleared so that Cleanup does not unlink a file this run did not make, such as one
            // that was already there.
            fifo_.clear();
            throw std::system_error(errno, std::generic_category(),
                                    "cannot make control FIFO " + path);
        }
        // Before any thread runs: setenv is not safe beside other threads.
        if (o_.uhid)
            unsetenv("HIDCARD_SIM_DIR"); // CMD finds the cards on the hidraw bus
        else
            setenv("HIDCARD_SIM_DIR", dir_.c_str(), 1);
        setenv("HIDCARD_SIM_CONTROL", fifo_.c_str(), 1);
    }
    if (!o_.logFile.empty())
        log_ = std::make_unique<ReportLog>(o_.logFile);
    if (o_.uhid)
        bus_ = std::make_unique<hidcardsim::UhidTransport>();
    else
        bus_ = std::make_unique<hidcardsim::SimBus>(dir_);
    // Installed before any card is added, so the first report is logged as well.
    if (log_ || o_.verbose)
        bus_->SetReceiveHook([log = log_.get(), verbose = o_.verbose](
                                 int card, const std::uint8_t *data, std::size_t len) {
            if (log)
                log->Write(card, data, len);
            if (verbose)
                TellOutputs(card, data, len);
        });
    // A card that cannot be made present throws, which ends the run with kSetupError.
    for (int card : o_.cards)
        bus_->AddCard(card);
    if (o_.demo) {
        timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        // The first expiry and the interval are both 250000000 ns, a quarter second; a first
        // expiry of zero would leave the timer off.
        const itimerspec quarter{{0, 250000000}, {0, 250000000}};
        if (timerFd_ < 0 || timerfd_settime(timerFd_, 0, &quarter, nullptr) != 0)
            throw std::system_error(errno, std::generic_category(), "demo timer");
    }
    if (o_.command) {
        // Opened for reading before the command starts; otherwise its first open for writing would
        // block, or fail if made non-blocking.
        cmdFd_ = OpenFifo(fifo_);
        child_ = Spawn(o_.command);
        if (child_ < 0)
            return kCannotRun;
    } else {
        cmdFd_ = STDIN_FILENO;
        if (!o_.uhid) {
            std::printf("HIDCARD_SIM_DIR=%s\n", dir_.c_str());
            // Standard output to a pipe is buffered, and without the flush a program waiting for
            // this line would not get it while the server runs.
            std::fflush(stdout);
        }
    }
    return -1;
}

// A refused or overlong line is told on standard error and the server carries on.
void Server::OnLine(std::string_view line, bool tooLong) {
    if (tooLong) {
        std::fprintf(stderr, "hidcardsim: command line longer than %zu bytes skipped\n",
                     hidcardsim::LineReader::kMaxLine);
        return;
    }
    const std::string why = hidcardsim::RunCommand(*bus_, line);
    if (!why.empty())
        std::fprintf(stderr, "hidcardsim: bad command \"%.*s\": %s\n",
                     static_cast<int>(line.size()), line.data(), why.c_str());
}

void Server::ReadSignals() {
    signalfd_siginfo si;
    // The descriptor is non-blocking, so the loop ends once no signal is pending.
    while (read(sigFd_, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        const int sig = static_cast<int>(si.ssi_signo);
        if (sig == SIGCHLD) {
            int ws;
            // SIGCHLD also comes when the command is merely stopped or continued; waitpid then
            // returns 0 and serving goes on.
            if (child_ > 0 && waitpid(child_, &ws, WNOHANG) == child_) {
                // An exit with 3 gives 3, and a death by SIGKILL, number 9, gives 137.
                status_ = WIFSIGNALED(ws) ? 128 + WTERMSIG(ws) : WEXITSTATUS(ws);
                // Once reaped, the id may belong to another process, so no signal may be sent to
                // it any more.
                child_ = -1;
                done_ = true;
            }
        } else if (child_ > 0) {
            kill(child_, sig); // SIGTERM, SIGHUP: CMD decides
        } else if (!o_.command) {
            done_ = true; // serving alone: SIGINT, SIGTERM, SIGHUP end it
        }
    }
}

void Server::Loop() {
    // Lives as long as the loop, because a line may arrive in several reads.
    hidcardsim::LineReader reader;
    const auto onLine = [this](std::string_view line, bool tooLong) { OnLine(line, tooLong); };
    unsigned tick = 0;
    while (!done_) {
        // Built anew each turn because cmdFd_ changes. poll skips entries of -1, which covers the
        // timer without --demo and standard input after its end.
        pollfd p[3] = {{sigFd_, POLLIN, 0}, {cmdFd_, POLLIN, 0}, {timerFd_, POLLIN, 0}};
        if (poll(p, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "hidcardsim: poll: %s\n", std::strerror(errno));
            return;
        }
        if (p[0].revents)
            ReadSignals();
        // Any event counts, not just POLLIN: a writer that hangs up may give POLLHUP alone, and
        // the read then reports the end.
        if (p[1].revents && !reader.ReadFrom(cmdFd_, onLine)) {
            if (fifo_.empty()) {
                cmdFd_ = -1; // end of standard input: serve on
            } else {
                // The writer left: wait for the next one on a new descriptor,
                // opened before the old one is closed, so that the FIFO never
                // has no reader (a writer just about to write would get EPIPE).
                const int next = OpenFifo(fifo_);
                close(cmdFd_);
                cmdFd_ = next;
            }
        }
        if (p[2].revents) {
            std::uint64_t expirations;
            // Several expirations missed by a late loop are taken in one read and make one step,
            // so the demo slows down but skips no step.
            if (read(timerFd_, &expirations, sizeof expirations) > 0)
                hidcardsim::DemoStep(*bus_, o_.cards, tick++);
        }
    }
}

// rmdir wants an empty directory, so the bus goes first, then the FIFO, and the directory last.
// Resetting bus_ also ends the use of the log by its hook, and does nothing when Setup failed
// before making it.
void Server::Cleanup() {
    bus_.reset();
    // Leaves standard input open and skips -1.
    if (cmdFd_ > STDIN_FILENO)
        close(cmdFd_);
    if (!fifo_.empty())
        unlink(fifo_.c_str());
    if (privateDir_ && rmdir(dir_.c_str()) != 0)
        std::fprintf(stderr, "hidcardsim: cannot remove %s: %s\n", dir_.c_str(),
                     std::strerror(errno));
}

int Server::Run() {
    int status;
    try {
        status = Setup();
        // Any other value, such as kCannotRun, is already the exit status, and there is nothing to
        // serve.
        if (status < 0) {
            Loop();
            // Stays 0 when serving alone was ended by a signal.
            status = status_;
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "hidcardsim: %s\n", e.what());
        status = kSetupError;
    }
    // Outside the try block, so the directory and FIFO are cleared away after a failure as well.
    Cleanup();
    return status;
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    const int status = ParseOptions(argc, argv, o);
    // Help ends here with 0 just as an error does with its status; only -1 goes on.
    if (status >= 0)
        return status;
    return Server(o).Run();
}
