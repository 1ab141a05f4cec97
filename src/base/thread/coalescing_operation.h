// Throttles for log lines that would otherwise repeat on every frame. Each
// returned operation keeps its own state and is not thread-safe: call it
// from one thread at a time (the component's own capture or render thread).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace zvmorvik {

// The handler learns how many calls the operation has seen in all.
using ZVCCoalescingHandler = std::function<void(int64_t count)>;
using ZVCCoalescingOperation = std::function<void(const ZVCCoalescingHandler& handler)>;
// Seconds on a clock that only moves forward; tests pass their own.
using ZVCCoalescingClock = std::function<double()>;

// Passes the first call; the next only once more than intervals[0] seconds
// have gone by since the last call that passed, then more than intervals[1],
// and so on, the last interval repeating. Empty intervals give an empty
// operation. `now` defaults to the steady clock.
ZVCCoalescingOperation createCoalescingOperationWithIntervals(
    const std::vector<double>& intervals, ZVCCoalescingClock now = nullptr);

// Passes the 1st, (n+1)th, (2n+1)th ... call; with n <= 1 every call passes.
ZVCCoalescingOperation createCoalescingOperationWithTickCount(int64_t n);

}  // namespace zvmorvik
