// DispatchQueue: a named serial queue. Tasks run one at a time, in order of
// their due time (then of posting), on the queue's own thread; never under
// the queue's lock. Every method may be called from any thread, tasks
// included. After Stop() nothing more runs and posts are refused.
//
// DispatchQueue::Main() is the process-wide main queue: the host may run it
// on a thread of its own with RunMainQueueOnCurrentThread(); otherwise it
// starts its own thread "KivoMainQueue" the first time a task is posted.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace kivo::platform {

class DispatchQueue {
 public:
  using Task = std::function<void()>;

  // Starts the queue's thread, named after the queue (the kernel keeps the
  // first 15 bytes).
  explicit DispatchQueue(std::string name);
  // Stop(): pending tasks are dropped; waits for a running task unless the
  // queue itself destroys its object (then its thread ends after the task).
  ~DispatchQueue();
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  // Queues `task`; false (task dropped) once stopped or when empty.
  bool Async(Task task);
  // Queues `task` to run `delay_ms` from now (negative counts as 0, more
  // than a year as a year).
  bool After(int64_t delay_ms, Task task);

  // Queues `f` and returns a future of its result. Called on the queue
  // itself, `f` runs at once (a wait would never end). A stopped queue gives
  // an invalid future (valid() false); a task dropped by a later Stop()
  // leaves its future with a broken promise.
  template <class F>
  std::future<std::invoke_result_t<F&>> Sync(F f) {
    using R = std::invoke_result_t<F&>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    std::future<R> result = task->get_future();
    if (IsCurrent()) {
      (*task)();
      return result;
    }
    if (!Async([task] { (*task)(); })) return std::future<R>();
    return result;
  }

  // Drops pending tasks, refuses new ones and ends the thread (joined unless
  // called from the queue's own thread). Idempotent.
  void Stop();
  bool IsStopped() const;
  // True once a thread runs the queue (for the main queue: its own thread
  // started or the host's thread took it).
  bool HasRunner() const;
  // True on the thread that runs this queue's tasks.
  bool IsCurrent() const;
  const std::string& name() const;

  // The process-wide main queue; never destroyed.
  static DispatchQueue& Main();
  // Runs the main queue on the calling thread until the main queue is
  // stopped. False at once when the main queue already has a thread (call
  // it before the library posts anything).
  static bool RunMainQueueOnCurrentThread();

  struct State;

 private:
  struct LazyThread {};
  DispatchQueue(std::string name, LazyThread);
  void EnsureRunner();

  std::shared_ptr<State> state_;
};

}  // namespace kivo::platform
