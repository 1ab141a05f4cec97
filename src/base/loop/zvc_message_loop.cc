#include "base/loop/zvc_message_loop.h"

ZVCMessageLoop::ZVCMessageLoop() = default;

ZVCMessageLoop::~ZVCMessageLoop() {
  // Reached with a live worker only when the loop was never owned by a
  // shared pointer (its worker then ended at once) or the owner skipped
  // stop(): a joinable thread must not be destroyed.
  std::lock_guard<std::mutex> join_lock(join_mutex_);
  if (worker_ && worker_->joinable()) worker_->detach();
}

bool ZVCMessageLoop::Enqueue(std::function<void()> closure) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked again under the lock: a post racing with stop() must not queue
    // a task that no worker would ever run.
    if (stopped_.load()) return false;
    if (!worker_) {
      // The new thread holds the loop from its creation, not only once it
      // runs: an owner may stop() and drop the loop before the thread got
      // going, and the queued tasks must still run. A loop that no shared
      // pointer owns gets a worker that ends at once.
      worker_ = std::make_shared<std::thread>([self = weak_from_this().lock()] {
        if (self) self->Loop();
      });
    }
    tasks_.push_back(std::move(closure));
  }
  condition_.notify_one();
  return true;
}

void ZVCMessageLoop::stop() {
  std::shared_ptr<std::thread> worker;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    worker = worker_;
  }
  condition_.notify_all();
  // A wait() that is joining right now holds the join lock; the thread then
  // needs no detaching.
  if (worker && join_mutex_.try_lock()) {
    if (worker->joinable()) worker->detach();
    join_mutex_.unlock();
  }
}

void ZVCMessageLoop::wait() {
  std::shared_ptr<std::thread> worker;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    worker = worker_;
  }
  condition_.notify_all();
  if (!worker) return;
  std::lock_guard<std::mutex> join_lock(join_mutex_);
  // From one of its own tasks the worker cannot be joined; it ends after
  // that task on its own.
  if (worker->joinable() && worker->get_id() != std::this_thread::get_id()) worker->join();
}

void ZVCMessageLoop::Loop() {
  thread_id_ = pthread_self();
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      condition_.wait(lock, [this] { return !tasks_.empty() || stopped_.load(); });
      if (!tasks_.empty()) {
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
    }
    if (task) task();
    task = nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_.load() && tasks_.empty()) break;
  }
  stopped_ = true;
}
