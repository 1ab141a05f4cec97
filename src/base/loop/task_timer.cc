#include "base/loop/task_timer.h"

#include <algorithm>
#include <utility>

#include "base/loop/message_loop.h"
#include "base/time/zvc_time.h"

namespace zvmorvik {

std::shared_ptr<TaskTimer> TaskTimer::Create(std::weak_ptr<MessageLoop> loop) {
  return std::make_shared<TaskTimer>(std::move(loop));
}

TaskTimer::TaskTimer(std::weak_ptr<MessageLoop> loop) : loop_(std::move(loop)) {}

TaskTimer::~TaskTimer() = default;

uint64_t TaskTimer::Now() { return zvf_gettickcount(); }

void TaskTimer::Start(int interval_ms, std::function<void()> task) {
  if (interval_ms < 1 || !task) return;
  std::lock_guard<std::mutex> lock(mutex_);
  interval_ms_ = interval_ms;
  task_ = std::move(task);
  // Lock order: timer, then loop.
  if (std::shared_ptr<MessageLoop> loop = loop_.lock()) {
    // The loop's own tick, so that a loop driven by a test clock keeps the
    // timer's schedule on that clock too.
    next_fire_ms_ = loop->TickMs() + static_cast<uint64_t>(interval_ms);
    ++generation_;
    PostRunLocked(*loop, interval_ms, generation_);
  }
}

void TaskTimer::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  task_ = nullptr;
}

void TaskTimer::PostRunLocked(MessageLoop& loop, int delay_ms, uint32_t generation) {
  std::shared_ptr<TaskTimer> self = weak_from_this().lock();
  if (!self) return;  // not owned by a shared pointer: there is nothing to keep alive
  loop.PostDelayTask(delay_ms, [self = std::move(self), generation] { self->TimerProc(generation); });
}

void TaskTimer::TimerProc(uint32_t generation) {
  std::function<void()> task;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation != generation_ || !task_) return;
    task = task_;
  }
  task();

  std::lock_guard<std::mutex> lock(mutex_);
  std::shared_ptr<MessageLoop> loop = loop_.lock();
  if (!loop) return;
  const uint64_t now = loop->TickMs();
  const int32_t diff = static_cast<int32_t>(next_fire_ms_ - now);
  int delay = 0;
  uint64_t base = next_fire_ms_;
  if (diff >= 0) {
    if (interval_ms_ > diff) {
      delay = interval_ms_ + diff;
    } else {
      // The clock is at least one interval before the due time.
      delay = 0;
      base = now;
    }
  } else {
    delay = std::max(0, interval_ms_ + diff);
  }
  next_fire_ms_ = base + static_cast<uint64_t>(interval_ms_);
  PostRunLocked(*loop, delay, generation);
}

}  // namespace zvmorvik
