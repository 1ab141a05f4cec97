// TaskTimer: a repeating timer on a MessageLoop whose runs keep to an
// absolute schedule (run k+1 is due one interval after run k was due; late
// runs follow back to back, none is skipped). Start and Stop may be called
// from any thread, also from the timer's own callback; the callback runs on
// the loop thread without the timer's lock. Every pending run holds the timer
// alive. Make timers with Create().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace zvmorvik {

class MessageLoop;

class TaskTimer : public std::enable_shared_from_this<TaskTimer> {
 public:
  static std::shared_ptr<TaskTimer> Create(std::weak_ptr<MessageLoop> loop);

  explicit TaskTimer(std::weak_ptr<MessageLoop> loop);
  virtual ~TaskTimer();

  TaskTimer(const TaskTimer&) = delete;
  TaskTimer& operator=(const TaskTimer&) = delete;

  // Starts or restarts: the first run is due one interval from now and only
  // the newest chain of runs stays live. An interval below 1 ms or an empty
  // task changes nothing. When the loop is gone the values are kept and
  // nothing runs.
  void Start(int interval_ms, std::function<void()> task);
  // Ends the chain at its next run (a run already in its callback still
  // schedules that one).
  void Stop();

  static uint64_t Now();

 private:
  void TimerProc(uint32_t generation);
  // Posts TimerProc(generation) after `delay_ms`; call with mutex_ held.
  void PostRunLocked(MessageLoop& loop, int delay_ms, uint32_t generation);

  std::weak_ptr<MessageLoop> loop_;
  std::function<void()> task_;  // empty: stopped
  std::mutex mutex_;            // guards everything below and task_
  int32_t interval_ms_ = 0;
  uint32_t generation_ = 0;
  uint64_t next_fire_ms_ = 0;   // the loop's tick at which the pending run is due
};

}  // namespace zvmorvik
