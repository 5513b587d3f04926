#include "error.h"

#include "hidcard/hidcard.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace hidcard {

namespace {
thread_local char lastErrorMessage[kErrorSize];
thread_local char errStr[kErrorSize];
} // namespace

static void FormatInto(char *out, const char *format, va_list args) {
    // vsnprintf cuts the text at kErrorSize - 1 characters and always ends it.
    vsnprintf(out, kErrorSize, format, args);
}

void SetError(const char *format, ...) {
    va_list args;
    va_start(args, format);
    FormatInto(lastErrorMessage, format, args);
    va_end(args);
}

void FormatError(char *out, const char *format, ...) {
    va_list args;
    va_start(args, format);
    FormatInto(out, format, args);
    va_end(args);
}

void SetErrorText(const char *text) {
    if (text == lastErrorMessage)
        return;
    snprintf(lastErrorMessage, kErrorSize, "%s", text);
}

const char *LastError() {
    return lastErrorMessage;
}

const char *ErrorText(int error) {
    // The GNU strerror_r may return a static text instead of filling errStr.
    const char *text = strerror_r(error, errStr, kErrorSize);
    if (text != errStr)
        snprintf(errStr, kErrorSize, "%s", text);
    return errStr;
}

const char *ErrorString() {
    return ErrorText(errno);
}

} // namespace hidcard

extern "C" const char *hidcard_last_error(void) {
    return hidcard::LastError();
}
