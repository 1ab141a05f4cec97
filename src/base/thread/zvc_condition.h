// ZVCCondition: a condition variable with millisecond time-outs and an
// "anyway" notification that also reaches a waiter that has not started
// waiting yet. Waits and notifications may come from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/thread/zvc_mutex.h"

namespace zvmorvik {

class ZVCCondition {
 public:
  ZVCCondition() = default;
  ZVCCondition(const ZVCCondition&) = delete;
  ZVCCondition& operator=(const ZVCCondition&) = delete;

  // Waits with a lock the caller holds (released while waiting). Returns at
  // once when an anyway-notification is pending, consuming it.
  template <class Lock>
  void wait(Lock& lock) {
    if (anyway_notify_.exchange(false)) return;
    cond_.wait(lock);
  }

  // As above with a time-out: false at once when an anyway-notification was
  // pending; else true when woken before now + ms, false when timed out.
  template <class Lock>
  bool wait(Lock& lock, long ms) {
    if (anyway_notify_.exchange(false)) return false;
    return cond_.wait_until(lock, Deadline(ms)) == std::cv_status::no_timeout;
  }

  // The same two waits around the condition's own mutex.
  void wait();
  bool wait(long ms);

  // Wakes one waiter. The caller's lock, when given, is not used.
  void notifyOne();
  template <class Lock>
  void notifyOne(Lock& /*ignored*/) {
    notifyOne();
  }

  // Wakes all waiters; with anyway = true the next wait that has not started
  // yet returns at once too. The caller's lock, when given, is not used.
  void notifyAll(bool anyway = false);
  template <class Lock>
  void notifyAll(Lock& /*ignored*/, bool anyway = false) {
    notifyAll(anyway);
  }

  // Drops a pending anyway-notification.
  void cancelAnyWayNotify() { anyway_notify_.store(false); }

 private:
  // now + ms on the steady clock, kept clear of overflow for huge delays.
  static std::chrono::steady_clock::time_point Deadline(long ms);

  std::condition_variable_any cond_;
  ZVCMutex mutex_{false};
  std::atomic<bool> anyway_notify_{false};
};

}  // namespace zvmorvik
