// MessageLoop: a named worker thread that runs posted closures one at a
// time, immediate tasks first in first out and delayed tasks by due time.
// PostTask, PostDelayTask, Quit, SetAbnormalThreshold and
// BelongsToCurrentThread may be called from any thread; tasks run only on the
// loop thread, never under the loop's lock. Make loops with Create(): the
// loop keeps itself alive until its thread has ended, so the last owner may
// drop it at any time (the loop then runs on until Quit).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zvmorvik {

class MessageLoop : public std::enable_shared_from_this<MessageLoop> {
 public:
  using SteadyTimePoint = std::chrono::steady_clock::time_point;
  // Test hook: the steady clock the loop reads, in nanoseconds. The loop's
  // ticks (ms) are derived from it, and waits for delayed tasks poll it in
  // 1 ms slices of real time instead of sleeping until a deadline.
  using SteadyNsSource = std::function<int64_t()>;

  struct Task {
    std::function<void()> task;
    uint64_t post_tick_ms = 0;
    uint32_t queued_tasks = 0;  // immediate (or delayed) tasks waiting when posted
    // Set instead of `task` by PostSharedTask: run when it still exists.
    std::weak_ptr<const std::function<void()>> shared_task;
  };

  struct DelayTask : Task {
    DelayTask(std::function<void()> task, SteadyTimePoint due_time, uint64_t post_tick_ms,
              uint32_t queued_tasks);
    // Heap order: the earliest due task is the greatest. Equal due times
    // have no defined order among themselves.
    bool operator<(const DelayTask& other) const { return due_time > other.due_time; }

    SteadyTimePoint due_time;
  };

  static std::shared_ptr<MessageLoop> Create(const char* name);
  // Create() with the loop reading `clock` instead of the steady clock.
  static std::shared_ptr<MessageLoop> CreateWithClockForTesting(const char* name, SteadyNsSource clock);

  // Starts the thread at once. A null name counts as empty.
  explicit MessageLoop(const char* name);
  MessageLoop(const char* name, SteadyNsSource clock);
  virtual ~MessageLoop();

  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;

  template <class F>
  void PostTask(F&& f) {
    PostTaskInternal(std::function<void()>(std::forward<F>(f)));
  }

  // Runs `*task` in its turn if it still exists then. Only the weak
  // reference is queued: once the queue has grown to its working size a
  // post allocates nothing, for closures posted per frame from audio
  // threads (which build the closure once and keep it).
  void PostSharedTask(std::weak_ptr<const std::function<void()>> task);

  // Due `delay_ms` after now; zero or negative is due at once.
  template <class F>
  void PostDelayTask(int delay_ms, F&& f) {
    PostDelayTaskInternal(delay_ms, std::function<void()>(std::forward<F>(f)));
  }

  // Asks the thread to end after the task it runs; queued and later tasks
  // are dropped unrun. Does not wait.
  void Quit();
  void SetAbnormalThreshold(uint64_t queue_threshold_ms, uint64_t run_threshold_ms);
  bool BelongsToCurrentThread() const;
  void SetPriority(int priority);

  // The loop's tick in ms: zvf_gettickcount(), or the test clock's.
  uint64_t TickMs() const;

 private:
  void PostTaskInternal(std::function<void()> task);
  void PostDelayTaskInternal(int delay_ms, std::function<void()> task);
  SteadyTimePoint SteadyNow() const;

  void MainLoop();
  // Waits (with the lock held) until there is work or quit; false on quit.
  bool WaitForWork(std::unique_lock<std::mutex>& lock);
  bool DoInternalWork();
  void RunTask(Task& task, bool is_delay);
  void Report(unsigned long task_size, unsigned long delay_task_size, bool is_delay,
              uint64_t queuing_elapsed, uint64_t schedule_elapsed, uint32_t queue_tasks);
  void ClearTasks();

  std::string name_;  // written once on the loop thread before any task runs
  std::shared_ptr<MessageLoop> self_;
  std::thread thread_;
  // Immediate tasks. Vectors swapped per wake-up keep their capacity, so a
  // steady flow of posts does not allocate.
  std::vector<Task> tasks_;
  std::vector<Task> batch_;  // loop thread only: the tasks being run
  std::vector<DelayTask> delay_tasks_;
  std::mutex mutex_;
  std::condition_variable condition_;
  bool quit_ = false;
  uint32_t report_count_ = 0;     // loop thread only
  uint64_t last_report_ms_ = 0;   // loop thread only
  uint64_t queue_threshold_ms_ = 100;
  uint64_t run_threshold_ms_ = 60;
  const SteadyNsSource clock_;    // empty: the system's steady clock
};

}  // namespace zvmorvik
