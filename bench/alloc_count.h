// Counts the heap allocations of this program: malloc and its relatives are
// replaced by counting wrappers around the C library's own allocator
// (operator new allocates through malloc, so it is counted too).
#pragma once

#include <cstdint>
#include <string>

namespace bench {

// Allocations made by every thread of this program so far.
std::uint64_t Allocations();
// True when the counter sees an allocation made on purpose.
bool AllocationCounterWorks();

// While tracing, the call stacks of the first few allocations are kept, so a
// count that should be zero can say where its allocations come from.
void TraceAllocations(bool on);
// The kept call stacks, one line each ("" when none was kept); forgets them.
std::string TracedAllocations();

} // namespace bench
