/*
 * Counts each malloc, calloc and realloc call with the size asked for, then forwards to glibc's
 * own __libc_ entry points, which keeps the replacements from calling themselves. Frees are not
 * tracked, so the totals only grow until reset.
 */
#include "support/alloc_counter.h"

#include <cstddef>

extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t n, size_t size);
extern "C" void* __libc_realloc(void* p, size_t size);

namespace kivo_bench {

std::atomic<int64_t> g_allocations{0};
std::atomic<int64_t> g_bytes{0};

namespace {

std::atomic<bool> g_marked_only{false};
thread_local bool t_counting = false;

inline void Count(size_t bytes) {
  if (g_marked_only.load(std::memory_order_relaxed) && !t_counting) return;
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  g_bytes.fetch_add(static_cast<int64_t>(bytes), std::memory_order_relaxed);
}

}  // namespace

void SetCountingThisThread(bool counting) {
  // Even a call with false switches the whole program to marked threads only, and nothing here
  // switches it back.
  g_marked_only.store(true, std::memory_order_relaxed);
  t_counting = counting;
}

}  // namespace kivo_bench

extern "C" void* malloc(size_t size) {
  kivo_bench::Count(size);
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t n, size_t size) {
  kivo_bench::Count(n * size);
  return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t size) {
  kivo_bench::Count(size);
  return __libc_realloc(p, size);
}
