// ZVCIOLooper: a named thread serving immediate tasks, period tasks (by id,
// cancellable) and the readiness events of registered IO dispatchers.
// Any thread may post, schedule, cancel, add or remove dispatchers and Stop;
// tasks and dispatcher handlers run only on the looper thread, one at a time,
// never under the looper's locks. A looper must be owned by a shared_ptr
// before Start; its thread keeps it alive until the thread ends.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/loop/location.h"

namespace zvmorvik {

class ZVCIOBreaker;
class ZVCIOListener;
class ZVCIOEventDispatcher;

class ZVCIOLooper : public std::enable_shared_from_this<ZVCIOLooper> {
 public:
  using Task = std::function<void()>;
  using TimePoint = int64_t;  // steady clock, ns

  struct TASK {
    Task task;
    Location location;
  };

  struct PeriodTask {
    PeriodTask() = default;
    PeriodTask(int32_t id, TimePoint fire_time, int64_t period, Task task, const Location& location);
    PeriodTask(PeriodTask&& other) noexcept;
    PeriodTask& operator=(PeriodTask&& other) noexcept;
    PeriodTask(const PeriodTask&) = delete;
    PeriodTask& operator=(const PeriodTask&) = delete;

    // Steps fire_time forward by the period (10 ms when the period is below
    // 1 ns) until it is later than now; nothing when it already is.
    void resetFireTime();
    void reset();
    bool HoldsTask() const { return task && *task; }

    int32_t id = -1;
    TimePoint fire_time = 0;
    int64_t period = 0;  // ns; 0 or less: run once
    // Shared so that a run in progress keeps its closure while the task is
    // moved back into the list from inside that run.
    std::shared_ptr<Task> task;
    Location location;
  };

  // A null name counts as empty; an empty name becomes "IOLooper_<handle>".
  // `network` selects the listen wait bounds of network loopers.
  ZVCIOLooper(const char* name, bool network);
  virtual ~ZVCIOLooper();
  ZVCIOLooper(const ZVCIOLooper&) = delete;
  ZVCIOLooper& operator=(const ZVCIOLooper&) = delete;

  // Starts the thread; false when it already runs (a Stop under way is then
  // cancelled). Returns once the thread has registered itself.
  bool Start();
  // Refuses further posts and lets the thread end once no task is queued and
  // every dispatcher but the wake-up pipe is removed. From another thread it
  // waits for the thread; on the looper thread it returns at once.
  bool Stop();

  void PostTask(const Location& location, Task task);
  // Runs inline on the looper thread, else posts; nothing after Stop.
  void RunTask(const Location& location, Task task);
  void PostTaskInternal(const Location& location, Task task, bool force);
  // Runs `task` period_ms from now and, with repeat, every period_ms on that
  // grid. Ids start at 1; -1 after Stop.
  int PostPeriodTask(const Location& location, int period_ms, Task task, bool repeat);
  bool CancelPeriodTask(int id);
  // Looper thread only, from inside a running task.
  bool PostCurrentTask();
  bool PostCurrentPeriodTask(int period_ms, bool repeat);
  bool CancelCurrentPeriodTask();

  void AddIODispatcher(std::weak_ptr<ZVCIOEventDispatcher> dispatcher);
  void RemoveIODispatcher(std::weak_ptr<ZVCIOEventDispatcher> dispatcher, int64_t fd);

  bool IsCurrentThread() const;
  bool IsRunning() const { return m_LoopRunning.load(); }
  std::string GetName() const;
  pthread_t GetWorkThreadID() const { return thread_id.load(); }

  static std::shared_ptr<ZVCIOLooper> GetCurrentThreadLooper();

  // Steady-clock now in ns (the clock of fire times).
  static TimePoint Now();

 private:
  void ThreadMain(std::weak_ptr<ZVCIOLooper> weak_self, std::promise<void>* started);
  void EmplacePeroidTask(PeriodTask task);
  // The listen wait for this pass; false when this pass does not listen.
  bool ListenTimeout(int64_t wait_ns, bool empty, int* timeout_ms) const;
  // Signals the breaker when the thread may be in (or about to enter) its
  // listen wait; a busy thread finds the new work before it waits, so a post
  // to it costs no system call on either side.
  void WakeIfListening();
  // Marks the thread as about to wait and looks once more for work posted
  // while it was busy (those posts did not signal the breaker): true when
  // there is some, so that the wait must not block.
  bool EnterListen(TimePoint next_fire);

  const bool network;
  std::atomic<bool> m_LoopRunning{false};
  std::atomic<pthread_t> thread_id{0};
  std::thread thread;
  mutable std::mutex name_mutex;
  std::string name;
  std::shared_ptr<ZVCIOBreaker> m_IOBreaker;
  std::shared_ptr<ZVCIOListener> listener;
  std::atomic<bool> stopping{false};
  // Set by the thread just before it looks for work a last time and waits in
  // its listener, cleared as soon as the wait ends. Posts signal the breaker
  // only while it is set: a post seen by that last look (both take the
  // queue's mutex) needs no wake-up, and one made after it sees the flag.
  std::atomic<bool> listening{false};

  std::recursive_mutex task_mutex;
  std::deque<TASK> tasks;

  std::recursive_mutex period_mutex;
  int32_t next_period_id = 1;
  std::list<PeriodTask> period_tasks;
  PeriodTask current_period_task;
  TASK current_task;

  std::recursive_mutex thread_mutex;
  bool stop_joining = false;
};

// The per-thread key whose value on a looper thread is that thread's looper.
class IOLooperManager {
 public:
  static IOLooperManager& Instance();
  ZVCIOLooper* Get() const;
  void Set(ZVCIOLooper* looper);

 private:
  IOLooperManager();
  pthread_key_t key_;
};

}  // namespace zvmorvik
