/*
 * Builds throttles as closures over shared state: one passes calls by elapsed time, the other by
 * call count. Dropped calls are counted too, so the handler can report how many came in.
 */
#include "base/thread/coalescing_operation.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

namespace zvmorvik {

namespace {

double SteadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ZVCCoalescingOperation createCoalescingOperationWithIntervals(
    const std::vector<double>& intervals, ZVCCoalescingClock now) {
  // Calling the empty operation throws std::bad_function_call, so a caller must test it first.
  if (intervals.empty()) return nullptr;
  if (!now) now = SteadySeconds;
  struct State {
    std::vector<double> intervals;
    ZVCCoalescingClock now;
    int64_t count = 0;
    int64_t index = -1;
    double last = 0;
  };
  // Copies of the returned operation share this state and therefore one throttle.
  auto state = std::make_shared<State>();
  state->intervals = intervals;
  state->now = std::move(now);
  return [state](const ZVCCoalescingHandler& handler) {
    State& s = *state;
    s.count += 1;
    const double t = s.now();
    // Index -1 means nothing has passed yet. With intervals {1, 5}, calls at 0, 0.5, 1.2, 6.0 and
    // 6.3 seconds pass at 0, 1.2 and 6.3, with counts 1, 3 and 5.
    if (s.index != -1 && !(t - s.last > s.intervals[static_cast<size_t>(s.index)])) return;
    if (handler) handler(s.count);
    s.last = t;
    s.index = std::min<int64_t>(s.index + 1, static_cast<int64_t>(s.intervals.size()) - 1);
  };
}

ZVCCoalescingOperation createCoalescingOperationWithTickCount(int64_t n) {
  // Raising n to at least 1 keeps the modulo below from dividing by zero.
  const int64_t m = std::max<int64_t>(n, 1);
  auto tick = std::make_shared<int64_t>(0);
  return [tick, m](const ZVCCoalescingHandler& handler) {
    *tick += 1;
    // A remainder modulo 1 is never 1: with m == 1 every call passes.
    if ((m == 1 || *tick % m == 1) && handler) handler(*tick);
  };
}

}  // namespace zvmorvik
