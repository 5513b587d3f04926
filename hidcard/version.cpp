/*
 * Joins the header's three version numbers into one string literal at compile time.
 */
#include "hidcard/hidcard.h"

#define HIDCARD_TEXT(x) #x
// This extra level expands the version macros before # quotes them.
#define HIDCARD_VERSION_TEXT(a, b, c) HIDCARD_TEXT(a) "." HIDCARD_TEXT(b) "." HIDCARD_TEXT(c)

extern "C" const char *hidcard_version(void) {
    return HIDCARD_VERSION_TEXT(HIDCARD_VERSION_MAJOR, HIDCARD_VERSION_MINOR,
                                HIDCARD_VERSION_PATCH);
}
