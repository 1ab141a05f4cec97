/*
 * Runs a schedule as a chain of queue tasks: starting posts firing 0, and a repeating firing posts
 * its successor before it calls the handler. Starting again or cancelling leaves queued tasks in
 * place but raises the generation, so outdated ones return without effect when they come due.
 * Tasks hold the queue and the state weakly, so a pending firing keeps neither alive.
 */
#include "platform/dispatch_timer.h"

#include <cstdint>
#include <mutex>
#include <utility>

#include "base/time/zvc_time.h"

namespace kivo::platform {

struct DispatchTimer::State {
  mutable std::mutex mutex;
  Handler handler;
  uint64_t generation = 0;  // a schedule's firings carry the generation that made them
  bool running = false;
};

namespace {

// Runs firing `k` of schedule `generation`, due `first_ns` + k x
// `interval_ns` after `base_ms` (whole milliseconds, the clock's grain, so
// a period that is not whole milliseconds keeps its rate on average),
// queuing the next one first so that a handler that cancels stops it.
void Fire(std::weak_ptr<DispatchQueue> weak_queue, std::weak_ptr<DispatchTimer::State> weak_state,
          uint64_t generation, uint64_t base_ms, int64_t first_ns, int64_t interval_ns, uint64_t k) {
  auto state = weak_state.lock();
  if (!state) return;
  DispatchTimer::Handler handler;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    // The running flag alone is not enough: after a restart it is true again, and only the
    // generation tells a leftover task of the old schedule from the new one.
    if (!state->running || state->generation != generation) return;
    if (interval_ns > 0) {
      auto queue = weak_queue.lock();
      const uint64_t next_k = k + 1;
      // Computed from the base, not from the previous due time, so rounding does not add up: with
      // 23,219,954 ns, first 0 and base 1000, firing 5 is due at 1116, where steps of 23 would
      // give 1115.
      const uint64_t next =
          base_ms + (static_cast<uint64_t>(first_ns) + next_k * static_cast<uint64_t>(interval_ns)) / 1000000u;
      if (!queue ||
          !queue->AtTick(next, [weak_queue, weak_state, generation, base_ms, first_ns, interval_ns, next_k] {
            Fire(weak_queue, weak_state, generation, base_ms, first_ns, interval_ns, next_k);
          })) {
        state->running = false;
      }
    } else {
      state->running = false;
    }
    // Copied under the lock and called after it is released, since the handler may itself call
    // Cancel, Start or SetEventHandler, which take this non-recursive mutex.
    handler = state->handler;
  }
  if (handler) handler();
}

}  // namespace

DispatchTimer::DispatchTimer(std::shared_ptr<DispatchQueue> queue)
    : queue_(std::move(queue)), state_(std::make_shared<State>()) {}

DispatchTimer::~DispatchTimer() { Cancel(); }

void DispatchTimer::SetEventHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->handler = std::move(handler);
}

bool DispatchTimer::Start(int64_t first_delay_ms, int64_t interval_ms) {
  constexpr int64_t kMax = INT64_MAX / 1000000;
  // Clamped before multiplying, so that the product cannot overflow int64_t.
  const auto ns = [](int64_t ms) { return (ms < 0 ? 0 : (ms > kMax ? kMax : ms)) * 1000000; };
  return StartNs(ns(first_delay_ms), interval_ms > 0 ? ns(interval_ms) : 0);
}

bool DispatchTimer::StartNs(int64_t first_delay_ns, int64_t interval_ns) {
  if (!queue_) return false;
  const int64_t first_ns = first_delay_ns < 0 ? 0 : first_delay_ns;
  const uint64_t base = zvf_gettickcount();
  const uint64_t due = base + static_cast<uint64_t>(first_ns) / 1000000u;
  // Held across AtTick: a firing that starts at once on the queue's thread waits in Fire until the
  // running flag is stored, instead of finding it false and giving up.
  std::lock_guard<std::mutex> lock(state_->mutex);
  const uint64_t generation = ++state_->generation;
  std::weak_ptr<DispatchQueue> weak_queue = queue_;
  std::weak_ptr<State> weak_state = state_;
  state_->running = queue_->AtTick(due, [weak_queue, weak_state, generation, base, first_ns, interval_ns] {
    Fire(weak_queue, weak_state, generation, base, first_ns, interval_ns, 0);
  });
  return state_->running;
}

void DispatchTimer::Cancel() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  ++state_->generation;
  state_->running = false;
}

bool DispatchTimer::IsRunning() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->running;
}

}  // namespace kivo::platform
