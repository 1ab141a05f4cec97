/*
 * Tasks are queued and taken under one mutex but run outside it, and a stop takes effect between
 * tasks, leaving the rest queued.
 */
#include "video/codec/zvc_sync_runnable.h"

#include <utility>

namespace zvmorvik {

std::future<void> CZVCSyncRunnable::PostTask(Task task) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) return {};
  tasks_.emplace_back(std::move(task));
  return tasks_.back().get_future();
}

void CZVCSyncRunnable::RunAll(bool discard) {
  for (;;) {
    std::packaged_task<void()> task;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (tasks_.empty() || stopped_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // A task dropped unrun breaks its promise, so waiting on its future ends with an exception.
    if (!discard) task();
  }
}

void CZVCSyncRunnable::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = true;
}

size_t CZVCSyncRunnable::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return tasks_.size();
}

}  // namespace zvmorvik
