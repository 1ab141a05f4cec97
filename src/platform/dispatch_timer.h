// DispatchTimer: a repeating or one-shot timer whose handler runs on a
// DispatchQueue. Firings are due at first_delay + k * interval from Start(),
// on the clock behind zvf_gettickcount() (a test clock steers them; call the
// queue's Flush() after moving it). Leeway is not modelled.
// Every method may be called from any thread, the handler included. Once
// Cancel() (or a new Start()) returns, no firing of the old schedule starts;
// one already running finishes. The destructor cancels.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/dispatch_queue.h"

namespace kivo::platform {

class DispatchTimer {
 public:
  using Handler = std::function<void()>;

  explicit DispatchTimer(std::shared_ptr<DispatchQueue> queue);
  ~DispatchTimer();
  DispatchTimer(const DispatchTimer&) = delete;
  DispatchTimer& operator=(const DispatchTimer&) = delete;

  // The handler of later firings (replaces the former one).
  void SetEventHandler(Handler handler);
  // Schedules the first firing `first_delay_ms` from now (negative counts as
  // 0), then one every `interval_ms`; an interval of 0 or less fires once.
  // Replaces a running schedule. False when the queue refuses the task.
  bool Start(int64_t first_delay_ms, int64_t interval_ms);
  // As Start, in nanoseconds: firing k is due first_delay + k * interval
  // after now, rounded down to the clock's milliseconds, so a period that is
  // not whole milliseconds (23,219,954 ns) keeps its rate.
  bool StartNs(int64_t first_delay_ns, int64_t interval_ns);
  void Cancel();
  bool IsRunning() const;

  struct State;

 private:
  std::shared_ptr<DispatchQueue> queue_;
  std::shared_ptr<State> state_;
};

}  // namespace kivo::platform
