#include "base/time/zvc_clock.h"

#include <chrono>

#include "base/time/zvc_clock_internal.h"
#include "base/time/zvc_time.h"

namespace zvmorvik {
namespace {

std::atomic<const ClockSource*> g_clock{nullptr};

// The load-time tick, taken on first use and by a static initialiser, so
// that it is fixed when the library is loaded even if another initialiser
// reads it first.
uint64_t LoadTick() {
  static const uint64_t tick = zvf_gettickcount();
  return tick;
}
const uint64_t g_load_tick_at_init = LoadTick();

std::atomic<uint64_t> g_tick_base{0};
std::atomic<bool> g_tick_base_overridden{false};

}  // namespace

void SetClockSourceForTesting(const ClockSource* clock) {
  g_clock.store(clock, std::memory_order_release);
  if (clock != nullptr) {
    g_tick_base.store(zvf_gettickcount());
    g_tick_base_overridden.store(true);
  } else {
    g_tick_base_overridden.store(false);
  }
}

namespace time_internal {

uint64_t TickCountBase() {
  (void)g_load_tick_at_init;
  return g_tick_base_overridden.load() ? g_tick_base.load() : LoadTick();
}

}  // namespace time_internal
}  // namespace zvmorvik

extern "C" int64_t zvf_getnstickcount(void) {
  if (const zvmorvik::ClockSource* clock = zvmorvik::g_clock.load(std::memory_order_acquire)) {
    return clock->SteadyNs();
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

extern "C" uint64_t zvf_getutctick(void) {
  int64_t us;
  if (const zvmorvik::ClockSource* clock = zvmorvik::g_clock.load(std::memory_order_acquire)) {
    us = clock->SystemUs();
  } else {
    us = std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count();
  }
  return static_cast<uint64_t>(us / 1000);
}
