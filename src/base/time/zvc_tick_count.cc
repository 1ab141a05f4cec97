/*
 * Derives shifted ticks from the steady clock and a base fetched anew on every call.
 */
#include "base/time/zvc_tick_count.h"

#include "base/time/zvc_clock_internal.h"
#include "base/time/zvc_time.h"

namespace {
constexpr uint64_t kLoadTimeValue = 2000000000ULL;
}  // namespace

uint64_t ZVCTickCount::Now() {
  return zvf_gettickcount() - zvmorvik::time_internal::TickCountBase() + kLoadTimeValue;
}

ZVCTickCount::ZVCTickCount(bool now) : value_(now ? Now() : 0) {}

uint64_t ZVCTickCount::getTickCount() {
  value_ = Now();
  return value_;
}

// For a value 5 ms ahead of now the unsigned difference wraps, and the cast yields -5.
int64_t ZVCTickCount::getTickSpan() const { return static_cast<int64_t>(Now() - value_); }
