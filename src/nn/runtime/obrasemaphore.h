// Counting semaphore of the task queue, its tasks and the intra-layer pool.
// Any thread may Wait or Signal. The count may be set negative (a countdown):
// signals then raise it silently until it passes 0, and only the signal that
// lifts it from 0 to 1 wakes a waiter.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace obra {

class OBRASemaphore {
 public:
  explicit OBRASemaphore(int32_t count = 0) : count_(count) {}
  OBRASemaphore(const OBRASemaphore&) = delete;
  OBRASemaphore& operator=(const OBRASemaphore&) = delete;

  // Blocks while the count is below 1, then takes one. Returns 0.
  int Wait();
  // Adds one; wakes one waiter when the count was 0 or more. Returns 0.
  int Signal();
  // Replaces the count (the countdown of a batch).
  void Store(int32_t count) { count_.store(count); }
  int32_t count() const { return count_.load(); }

 private:
  std::atomic<int32_t> count_;
  std::mutex mutex_;
  std::condition_variable cond_;
};

}  // namespace obra
