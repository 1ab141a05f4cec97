/*
 * Blocks and wakes threads through a count tested under the mutex.
 */
#include "nn/runtime/obrasemaphore.h"

namespace obra {

int OBRASemaphore::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  cond_.wait(lock, [this] { return count_.load() >= 1; });
  count_.fetch_sub(1);
  return 0;
}

int OBRASemaphore::Signal() {
  if (count_.fetch_add(1) >= 0) {
    // Without the lock, the notify could fall between a waiter's test of the count and its sleep,
    // and be lost.
    std::lock_guard<std::mutex> lock(mutex_);
    cond_.notify_one();
  }
  return 0;
}

}  // namespace obra
