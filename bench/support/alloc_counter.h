// Heap allocation counter of a benchmark program. Linking it replaces the C
// library's malloc, calloc and realloc for the whole program (operator new
// goes through malloc), so a benchmark can report allocations per frame.
#pragma once

#include <atomic>
#include <cstdint>

namespace kivo_bench {

// Allocations and bytes asked for since start (or since a benchmark reset
// them).
extern std::atomic<int64_t> g_allocations;
extern std::atomic<int64_t> g_bytes;

// Until some thread calls this, every thread's allocations count. From the
// first call on, only threads that set it to true count, so a benchmark can
// measure one thread's cost while helper threads allocate on their own.
void SetCountingThisThread(bool counting);

}  // namespace kivo_bench
