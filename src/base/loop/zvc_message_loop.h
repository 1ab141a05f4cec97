// ZVCMessageLoop: a serial task queue whose one worker thread starts with the
// first post. Each post returns a future of the task's result. PostTask,
// stop and wait may be called from any thread (wait not from one of its own
// tasks); tasks run one at a time, in posting order, on the worker only.
// Own it through a shared pointer and end it with stop() or wait() before
// dropping it: the worker keeps the loop alive from its start until it ends.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

class ZVCMessageLoop : public std::enable_shared_from_this<ZVCMessageLoop> {
 public:
  ZVCMessageLoop();
  ~ZVCMessageLoop();

  ZVCMessageLoop(const ZVCMessageLoop&) = delete;
  ZVCMessageLoop& operator=(const ZVCMessageLoop&) = delete;

  // Queues f(args...). After stop() or wait() nothing is queued and the
  // returned future has no shared state (valid() is false). An exception
  // thrown by the task is stored in its future.
  template <class F, class... Args>
  auto PostTask(F&& f, Args&&... args)
      -> std::future<std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>> {
    using Result = std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>;
    if (stopped_.load()) return {};
    auto task = std::make_shared<std::packaged_task<Result()>>(
        [f = std::forward<F>(f), ... args = std::forward<Args>(args)]() mutable -> Result {
          return std::invoke(std::move(f), std::move(args)...);
        });
    std::future<Result> future = task->get_future();
    if (!Enqueue([task] { (*task)(); })) return {};
    return future;
  }

  // Stops taking tasks; the worker still runs those already queued, then
  // ends on its own. Does not wait.
  void stop();
  // Stops taking tasks and waits until the worker has run the queued ones
  // and ended. Returns at once when no worker was ever started.
  void wait();
  // The worker's thread handle; 0 until the worker has started.
  pthread_t threadID() const { return thread_id_.load(); }

 private:
  // Appends under the mutex, starting the worker on first use; false (and
  // nothing queued) once stopped.
  bool Enqueue(std::function<void()> closure);
  void Loop();

  std::atomic<pthread_t> thread_id_{0};
  std::shared_ptr<std::thread> worker_;
  std::deque<std::function<void()>> tasks_;
  std::mutex mutex_;
  std::condition_variable condition_;
  std::atomic<bool> stopped_{false};
  std::mutex join_mutex_;  // one join or detach of the worker at a time
};
