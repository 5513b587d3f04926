// Log lines on standard error.  Under systemd (JOURNAL_STREAM names our
// standard error) each line starts with the sd-daemon priority prefix
// "<N>", so the journal files it at the right level; elsewhere the lines
// are plain, with "error: " or "warning: " in front where that applies.
#pragma once

#include <string>
#include <string_view>

namespace hidmqtt {

enum class Level { Error = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

// Chooses the line form from the environment and whether debug lines show.
void LogInit(bool verbose);
// One line; safe from any thread (each line is one write()).
void Log(Level level, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Text from outside (a topic, a payload) made safe for a log line: at most
// limit characters, anything but printable ASCII as '?', "..." when cut.
std::string Printable(std::string_view text, size_t limit);

} // namespace hidmqtt
