/*
 * Puts a counter in front of the C library's allocator by defining malloc and its relatives here.
 * The wrappers call Count() and then a __libc_ function that does the work, so callers can compare
 * the running total before and after a stretch of code. While tracing is on, Count() also stores
 * the first call stacks in fixed arrays, which TracedAllocations() later turns into text. Turn
 * tracing off before asking for that text, since building it allocates through the same wrappers.
 */
#include "bench/alloc_count.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <malloc.h> // declares memalign, replaced below
#include <memory>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
}

namespace {

// Constant-initialised, so it is ready for allocations made by static objects before main.
std::atomic<std::uint64_t> allocations{0};

constexpr int kTraces = 4;
constexpr int kFrames = 10;
std::atomic<bool> tracing{false};
std::atomic<int> traced{0};
void *frames[kTraces][kFrames];
int depth[kTraces];
thread_local bool inTrace = false; // backtrace() itself may allocate

inline void Count() {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (!tracing.load(std::memory_order_relaxed) || inTrace)
        return;
    // Gives each caller a slot of its own without a lock. The number keeps growing once the array
    // is full: the fifth allocation gets 4 and is only counted.
    const int slot = traced.fetch_add(1);
    if (slot >= kTraces)
        return;
    inTrace = true;
    depth[slot] = backtrace(frames[slot], kFrames);
    inTrace = false;
}

} // namespace

// free() stays the C library's: every block still comes from its allocator.
extern "C" {
void *malloc(size_t size) {
    Count();
    return __libc_malloc(size);
}
void *calloc(size_t count, size_t size) {
    Count();
    return __libc_calloc(count, size);
}
void *realloc(void *ptr, size_t size) {
    Count();
    return __libc_realloc(ptr, size);
}
void *memalign(size_t alignment, size_t size) {
    Count();
    return __libc_memalign(alignment, size);
}
void *aligned_alloc(size_t alignment, size_t size) {
    Count();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void **out, size_t alignment, size_t size) {
    // With 8-byte pointers, 4 is too small and 24 is no power of two (24 & 23 is 16), while 32
    // passes. A rejected request is not counted.
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    Count();
    void *p = __libc_memalign(alignment, size);
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}
}

namespace bench {

std::uint64_t Allocations() {
    return allocations.load(std::memory_order_relaxed);
}

bool AllocationCounterWorks() {
    const std::uint64_t before = Allocations();
    auto block = std::make_unique<char[]>(64);
    benchmark::DoNotOptimize(block.get());
    return Allocations() > before;
}

namespace {
// "function" where the symbol is exported, else "object+offset" for addr2line.
std::string Describe(void *address) {
    Dl_info info;
    if (!dladdr(address, &info))
        return "?";
    if (info.dli_sname) {
        int status;
        // The demangler returns a malloc'd buffer, hence free as the deleter, or null when it
        // cannot demangle; then the raw symbol is used.
        std::unique_ptr<char, void (*)(void *)> name(
            abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), free);
        return std::string(name ? name.get() : info.dli_sname).substr(0, 80);
    }
    char offset[32];
    snprintf(offset, sizeof offset, "+%#lx",
             static_cast<unsigned long>(static_cast<char *>(address) -
                                        static_cast<char *>(info.dli_fbase)));
    return std::string(info.dli_fname ? info.dli_fname : "?") + offset;
}
} // namespace

void TraceAllocations(bool on) {
    if (on) {
        void *warm[1];
        backtrace(warm, 1); // loads what backtrace needs before the count starts
    }
    tracing = on;
}

std::string TracedAllocations() {
    std::string text;
    // traced may have run past the array, say to 9, but only 4 stacks are stored.
    const int kept = std::min(traced.load(), kTraces);
    for (int t = 0; t < kept; ++t) {
        text += "allocation:";
        for (int f = 2; f < depth[t]; ++f) { // past Count() and the wrapper
            text += " < " + Describe(frames[t][f]);
        }
        text += "\n";
    }
    traced = 0;
    return text;
}

} // namespace bench
