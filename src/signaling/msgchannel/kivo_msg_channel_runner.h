// KIVOMsgChannelRunner: the thread on which the custom-message channel does
// its receiving work and runs its one-shot check timers, with the wall
// clock it reads. The production runner wraps the signaling work looper;
// tests drive a manual one. Implementations are callable from any thread.
#pragma once

#include <cstdint>
#include <functional>

namespace zvmorvik {

class KIVOMsgChannelRunner {
 public:
  using Task = std::function<void()>;
  virtual ~KIVOMsgChannelRunner() = default;

  // False once the underlying thread is gone: nothing then runs.
  virtual bool IsAlive() = 0;
  virtual bool IsCurrentThread() = 0;
  virtual void PostTask(Task task) = 0;
  // Runs `task` once after delay_ms; returns its id, or -1 when refused.
  virtual int PostDelayedTask(int64_t delay_ms, Task task) = 0;
  virtual void CancelDelayedTask(int id) = 0;
  // Wall clock, ms since the epoch.
  virtual uint64_t NowMs() = 0;
};

}  // namespace zvmorvik
