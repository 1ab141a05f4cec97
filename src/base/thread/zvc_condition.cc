#include "base/thread/zvc_condition.h"

namespace zvmorvik {

std::chrono::steady_clock::time_point ZVCCondition::Deadline(long ms) {
  using std::chrono::milliseconds;
  using std::chrono::steady_clock;
  const auto now = steady_clock::now();
  // About 100 years: far enough to mean "forever", near enough that the
  // nanosecond clock cannot overflow.
  constexpr long kMaxMs = 100L * 365 * 24 * 3600 * 1000;
  if (ms > kMaxMs) ms = kMaxMs;
  if (ms < 0) ms = 0;
  return now + milliseconds(ms);
}

void ZVCCondition::wait() {
  std::unique_lock<ZVCMutex> lock(mutex_);
  wait(lock);
}

bool ZVCCondition::wait(long ms) {
  std::unique_lock<ZVCMutex> lock(mutex_);
  return wait(lock, ms);
}

// A waiter of the lock-free overloads holds mutex_ from its check of the
// anyway flag until the wait has released it; passing through mutex_ here
// means the notification lands either before that check or inside the wait.
void ZVCCondition::notifyOne() {
  { std::lock_guard<ZVCMutex> pass(mutex_); }
  cond_.notify_one();
}

void ZVCCondition::notifyAll(bool anyway) {
  if (anyway) anyway_notify_.store(true);
  { std::lock_guard<ZVCMutex> pass(mutex_); }
  cond_.notify_all();
}

}  // namespace zvmorvik
