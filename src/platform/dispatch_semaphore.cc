/*
 * Counts units under one mutex: a signal adds one and wakes one waiter, and a wait sleeps until
 * the count is positive, then takes one before unlocking.
 */
#include "platform/dispatch_semaphore.h"

#include <chrono>

namespace kivo::platform {

void DispatchSemaphore::Signal() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++count_;
  cv_.notify_one();
}

void DispatchSemaphore::Wait() { WaitFor(-1); }

bool DispatchSemaphore::WaitFor(int64_t timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto ready = [this] { return count_ > 0; };
  if (timeout_ms < 0) {
    cv_.wait(lock, ready);
  } else if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready)) {
    return false;
  }
  --count_;
  return true;
}

}  // namespace kivo::platform
