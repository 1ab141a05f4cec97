// ZVCSpinLock: a busy-wait lock for field updates of a few instructions.
// Any thread may use it; never hold it across a wait, a join or user code.
#pragma once

#include <atomic>

namespace zvmorvik {

class ZVCSpinLock {
 public:
  ZVCSpinLock() = default;
  ZVCSpinLock(const ZVCSpinLock&) = delete;
  ZVCSpinLock& operator=(const ZVCSpinLock&) = delete;

  // Spins (no yield, no back-off) until it turns the flag from false to true.
  void lock() {
    while (locked_.exchange(true, std::memory_order_acquire)) {
    }
  }
  void unlock() { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

}  // namespace zvmorvik
