#include "base/time/zvc_clock.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "base/time/zvc_clock_internal.h"
#include "base/time/zvc_time.h"

namespace zvmorvik {
namespace {

std::atomic<const ClockSource*> g_clock{nullptr};
// Readers inside an installed test clock. Replacing the clock waits until
// none is left, so a test may destroy its clock right after uninstalling it
// while the library's threads keep reading the time. The system clocks are
// read without counting.
std::atomic<int> g_clock_readers{0};

// Calls `read` on the installed test clock; false when there is none.
template <typename Read>
bool ReadTestClock(Read read) {
  if (g_clock.load(std::memory_order_acquire) == nullptr) return false;
  g_clock_readers.fetch_add(1);
  const ClockSource* clock = g_clock.load();
  if (clock != nullptr) read(*clock);
  g_clock_readers.fetch_sub(1);
  return clock != nullptr;
}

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
  g_clock.store(clock);
  while (g_clock_readers.load() != 0) std::this_thread::yield();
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
  int64_t ns = 0;
  if (zvmorvik::ReadTestClock([&](const zvmorvik::ClockSource& clock) { ns = clock.SteadyNs(); })) return ns;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

extern "C" uint64_t zvf_getutctick(void) {
  int64_t us = 0;
  if (!zvmorvik::ReadTestClock([&](const zvmorvik::ClockSource& clock) { us = clock.SystemUs(); })) {
    us = std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count();
  }
  return static_cast<uint64_t>(us / 1000);
}
