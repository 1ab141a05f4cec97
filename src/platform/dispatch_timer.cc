#include "platform/dispatch_timer.h"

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

// Runs one firing of schedule `generation` due at `due_ms`, queuing the next
// one first so that a handler that cancels stops it.
void Fire(std::weak_ptr<DispatchQueue> weak_queue, std::weak_ptr<DispatchTimer::State> weak_state,
          uint64_t generation, uint64_t due_ms, int64_t interval_ms) {
  auto state = weak_state.lock();
  if (!state) return;
  DispatchTimer::Handler handler;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (!state->running || state->generation != generation) return;
    if (interval_ms > 0) {
      auto queue = weak_queue.lock();
      const uint64_t next = due_ms + static_cast<uint64_t>(interval_ms);
      if (!queue || !queue->AtTick(next, [weak_queue, weak_state, generation, next, interval_ms] {
            Fire(weak_queue, weak_state, generation, next, interval_ms);
          })) {
        state->running = false;
      }
    } else {
      state->running = false;
    }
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
  if (!queue_) return false;
  const uint64_t due = zvf_gettickcount() + static_cast<uint64_t>(first_delay_ms < 0 ? 0 : first_delay_ms);
  std::lock_guard<std::mutex> lock(state_->mutex);
  const uint64_t generation = ++state_->generation;
  std::weak_ptr<DispatchQueue> weak_queue = queue_;
  std::weak_ptr<State> weak_state = state_;
  state_->running = queue_->AtTick(due, [weak_queue, weak_state, generation, due, interval_ms] {
    Fire(weak_queue, weak_state, generation, due, interval_ms);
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
