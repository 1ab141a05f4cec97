// Counts operator new calls made on threads that ask for it. The counting
// replacement of operator new lives in obra_engine_paths_test.cc, once for
// the whole test program. Any thread; the count is shared.
#pragma once

#include <cstdint>

namespace kivo::test {

// Starts or stops counting the calling thread's allocations.
void CountNewsOnThisThread(bool on);
int64_t CountedNews();
void ResetCountedNews();

}  // namespace kivo::test
