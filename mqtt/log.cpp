#include "log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace hidmqtt {
namespace {

std::atomic<bool> journal{false};
std::atomic<bool> debug{false};

// JOURNAL_STREAM is "DEVICE:INODE" of the stream systemd connected; it only
// counts when standard error is still that stream (not redirected by a shell).
bool StderrIsJournal() {
    const char *stream = std::getenv("JOURNAL_STREAM");
    unsigned long long dev = 0, ino = 0;
    if (stream == nullptr || std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2)
        return false;
    struct stat st;
    return fstat(STDERR_FILENO, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

const char *PlainPrefix(Level level) {
    switch (level) {
    case Level::Error:
        return "error: ";
    case Level::Warning:
        return "warning: ";
    default:
        return "";
    }
}

} // namespace

void LogInit(bool verbose) {
    journal = StderrIsJournal();
    debug = verbose;
}

void Log(Level level, const char *format, ...) {
    if (level == Level::Debug && !debug)
        return;
    char line[1024];
    int n = journal ? std::snprintf(line, sizeof line, "<%d>", static_cast<int>(level))
                    : std::snprintf(line, sizeof line, "hidcard-mqtt: %s", PlainPrefix(level));
    va_list args;
    va_start(args, format);
    int m = std::vsnprintf(line + n, sizeof line - n - 1, format, args);
    va_end(args);
    size_t len = n + (m < 0 ? 0 : static_cast<size_t>(m));
    if (len > sizeof line - 2)
        len = sizeof line - 2;
    line[len++] = '\n';
    // One write per line keeps lines of different threads apart.
    ssize_t ignored = write(STDERR_FILENO, line, len);
    (void)ignored;
}

std::string Printable(std::string_view text, size_t limit) {
    std::string out;
    for (char c : text.substr(0, limit))
        out += (c >= 0x20 && c < 0x7f) ? c : '?';
    return text.size() > limit ? out + "..." : out;
}

} // namespace hidmqtt
