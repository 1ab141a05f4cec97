// Shared between the time sources of this folder only.
#ifndef KIVO_BASE_TIME_ZVC_CLOCK_INTERNAL_H_
#define KIVO_BASE_TIME_ZVC_CLOCK_INTERNAL_H_

#include <cstdint>

namespace zvmorvik::time_internal {

// The steady tick (ms) that ZVCTickCount shows as 2,000,000,000.
uint64_t TickCountBase();

}  // namespace zvmorvik::time_internal

#endif  // KIVO_BASE_TIME_ZVC_CLOCK_INTERNAL_H_
