// The last-error text and the system's error text.  Both are kept per
// thread, as errno is, so a failure on one thread never tears the text that
// another thread is reading.
#pragma once

#include <cstddef>

namespace hidcard {

inline constexpr std::size_t kErrorSize = 1024; // text plus NUL

// Formats into the calling thread's last-error text, cut at 1023 characters.
void SetError(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Copies a finished text (at most 1023 characters of it) into the last-error text.
void SetErrorText(const char *text);
// The calling thread's last-error text.
const char *LastError();
// The system's text for the calling thread's errno.
const char *ErrorString();
// The system's text for an error number (thread-local buffer).
const char *ErrorText(int error);
// Formats into a caller's buffer of kErrorSize bytes.
void FormatError(char *out, const char *format, ...) __attribute__((format(printf, 2, 3)));

} // namespace hidcard
