// CZVCSyncRunnable: a queue of argument-less tasks that one thread drains.
// Posting hands back a future nobody has to wait on; a stopped queue takes
// nothing. Any thread may post; RunAll runs each task outside the lock, so
// a task may post again (it runs in the same drain).
#pragma once

#include <deque>
#include <functional>
#include <future>
#include <mutex>

namespace zvmorvik {

class CZVCSyncRunnable {
 public:
  using Task = std::function<void()>;

  CZVCSyncRunnable() = default;
  CZVCSyncRunnable(const CZVCSyncRunnable&) = delete;
  CZVCSyncRunnable& operator=(const CZVCSyncRunnable&) = delete;

  // An invalid future when stopped (nothing queued).
  std::future<void> PostTask(Task task);
  // Takes tasks oldest first until none is left or the queue is stopped;
  // runs each, or drops it unrun when `discard`.
  void RunAll(bool discard = false);
  void clear() { RunAll(true); }
  void stop();
  bool BelongsToCurrentThread() const { return true; }
  size_t size();

 private:
  std::mutex mutex_;
  std::deque<std::packaged_task<void()>> tasks_;  // guarded by mutex_
  bool stopped_ = false;                          // guarded by mutex_
};

}  // namespace zvmorvik
