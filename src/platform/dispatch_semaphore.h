// DispatchSemaphore: a counting semaphore. Signal() may be called from any
// thread; Wait() blocks the calling thread (never call it on a queue whose
// task would signal it). Waits use the real monotonic clock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kivo::platform {

class DispatchSemaphore {
 public:
  explicit DispatchSemaphore(int64_t initial = 0) : count_(initial) {}
  DispatchSemaphore(const DispatchSemaphore&) = delete;
  DispatchSemaphore& operator=(const DispatchSemaphore&) = delete;

  void Signal();
  // Takes one unit, waiting for it as long as needed.
  void Wait();
  // Takes one unit when one comes within `timeout_ms` (negative: forever);
  // false on time-out.
  bool WaitFor(int64_t timeout_ms);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int64_t count_;
};

}  // namespace kivo::platform
