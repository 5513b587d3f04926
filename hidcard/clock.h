// The monotonic clock, for every bound on a wait.
#pragma once

#include <ctime>

namespace hidcard {

inline long long NowNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// The monotonic clock as of the kernel's last tick (a few milliseconds
// behind at most), read without the hardware clock: for a bound of tens of
// milliseconds taken on every call.
inline long long CoarseNowNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// The monotonic time ms milliseconds from now.
inline timespec DeadlineIn(int ms) {
    const long long at = NowNs() + ms * 1000000LL;
    return timespec{static_cast<time_t>(at / 1000000000LL), static_cast<long>(at % 1000000000LL)};
}

// Milliseconds left until a deadline (negative once it has passed).
inline long MillisLeft(const timespec &deadline) {
    return static_cast<long>((deadline.tv_sec * 1000000000LL + deadline.tv_nsec - NowNs()) /
                             1000000LL);
}

} // namespace hidcard
