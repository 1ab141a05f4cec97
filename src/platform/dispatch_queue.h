// DispatchQueue: a named serial queue. Tasks run one at a time, in order of
// their due time (then of posting), on the queue's own thread; never under
// the queue's lock. Every method may be called from any thread, tasks
// included. After Stop() nothing more runs and posts are refused.
//
// Due times are read from the one replaceable monotonic clock behind
// zvf_gettickcount(), so a test clock steers After, AfterCancelable and
// DispatchTimer; after moving a test clock, Flush() runs what became due.
//
// Queues are shared through std::shared_ptr<DispatchQueue> (Create()); a
// queue whose last handle is dropped by one of its own tasks detaches its
// thread, which ends after that task.
//
// DispatchQueue::Main() is the process-wide main queue: the host may run it
// on a thread of its own with RunMainQueueOnCurrentThread(); otherwise it
// starts its own thread "KivoMainQueue" the first time a task is posted.
// DispatchQueue::Global() gives the two global queues, each a pool of two
// threads whose tasks may overlap.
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

  enum class GlobalKind { kUtility, kDefault };

  // Cancels a task queued with AfterCancelable. Once Cancel() returns the
  // task does not start (a run already under way finishes). Any thread.
  class CancelToken {
   public:
    void Cancel();
    bool IsCancelled() const;
    struct Flag;
    explicit CancelToken(std::shared_ptr<Flag> flag) : flag_(std::move(flag)) {}

   private:
    std::shared_ptr<Flag> flag_;
  };

  // Starts the queue's thread, named after the queue (the kernel keeps the
  // first 15 bytes).
  explicit DispatchQueue(std::string name);
  static std::shared_ptr<DispatchQueue> Create(std::string name);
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
  // As After; the token cancels the task. A refused task gives a token that
  // reads as cancelled.
  CancelToken AfterCancelable(int64_t delay_ms, Task task);
  // Queues `task` for the absolute tick `due_ms` of zvf_gettickcount().
  bool AtTick(uint64_t due_ms, Task task);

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

  // Waits until every task queued before it has started and finished, then
  // runs `f` on the calling thread while the queue is held (nothing else of
  // the queue runs meanwhile) and marked current on this thread, so that
  // IsCurrent() is true inside and locks the caller holds stay held.
  // Called on the queue itself `f` runs at once with one warning line (a
  // wait on itself would never end); on a global queue, or on a stopped
  // queue, it runs at once.
  void SyncRun(const Task& f);

  // Runs every task already due, then returns (tests; after moving a test
  // clock). On the queue itself it returns at once.
  void Flush();

  // Per-queue context values: `key` is compared by address. GetSpecific
  // reads this queue's value, CurrentSpecific the value of the queue current
  // on the calling thread (null when none is current or the key is unset).
  void SetSpecific(const void* key, void* value);
  void* GetSpecific(const void* key) const;
  static void* CurrentSpecific(const void* key);

  // Drops pending tasks, refuses new ones and ends the thread (joined unless
  // called from the queue's own thread). Idempotent.
  void Stop();
  bool IsStopped() const;
  // True once a thread runs the queue (for the main queue: its own thread
  // started or the host's thread took it).
  bool HasRunner() const;
  // True on a thread that runs this queue's tasks, and inside SyncRun.
  bool IsCurrent() const;
  const std::string& name() const;

  // The process-wide main queue; never destroyed.
  static DispatchQueue& Main();
  // A handle of the main queue for holders that take shared handles.
  static std::shared_ptr<DispatchQueue> MainHandle();
  // The global queue of that class; never destroyed. Its threads are named
  // "KivoGlobalUtil" and "KivoGlobalDef".
  static std::shared_ptr<DispatchQueue> Global(GlobalKind kind);
  // Runs the main queue on the calling thread until the main queue is
  // stopped. False at once when the main queue already has a thread (call
  // it before the library posts anything).
  static bool RunMainQueueOnCurrentThread();

  struct State;

 private:
  struct LazyThread {};
  DispatchQueue(std::string name, LazyThread);
  DispatchQueue(std::string name, int threads);
  void EnsureRunner();

  std::shared_ptr<State> state_;
};

// True when the main queue is current on the calling thread: on the main
// queue's thread and inside DispatchQueue::Main().SyncRun().
bool IsMainThread();

}  // namespace kivo::platform
