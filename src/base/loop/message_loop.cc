/*
 * Runs tasks on one thread that the constructor starts. Posts append to a plain queue or to a heap
 * of delayed tasks under mutex_ and wake the thread; MainLoop has DoInternalWork run what is
 * queued plus at most one due delayed task, and sleeps in WaitForWork when nothing is left to run.
 * Closures run and are destroyed with mutex_ released, so they may post. A loop made by Create
 * owns itself through self_ until Quit has ended the thread; tasks not started by then are
 * destroyed unrun.
 */
#include "base/loop/message_loop.h"

#include <pthread.h>

#include <algorithm>
#include <optional>
#include <sstream>

#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"
#include "telemetry/online_log.h"

namespace zvmorvik {
namespace {

constexpr uint32_t kMaxBusyReports = 11;
constexpr uint64_t kBusyReportSpacingMs = 2000;
// How long one wait slice lasts when a test clock drives the loop.
constexpr auto kTestClockPollSlice = std::chrono::milliseconds(1);

void SetOsThreadName(const std::string& name) {
  // std::string::copy writes no terminator; the zeroed sixteenth byte supplies it.
  char kernel_name[16] = {};
  name.copy(kernel_name, sizeof(kernel_name) - 1);
  pthread_setname_np(pthread_self(), kernel_name);
}

}  // namespace

MessageLoop::DelayTask::DelayTask(std::function<void()> task, SteadyTimePoint due_time,
                                  uint64_t post_tick_ms, uint32_t queued_tasks)
    : Task{std::move(task), post_tick_ms, queued_tasks, {}}, due_time(due_time) {}

std::shared_ptr<MessageLoop> MessageLoop::Create(const char* name) {
  return CreateWithClockForTesting(name, nullptr);
}

std::shared_ptr<MessageLoop> MessageLoop::CreateWithClockForTesting(const char* name,
                                                                    SteadyNsSource clock) {
  auto loop = std::make_shared<MessageLoop>(name, std::move(clock));
  std::lock_guard<std::mutex> lock(loop->mutex_);
  // The thread is already running, so the write needs the lock. From here on, dropping the
  // returned pointer does not end the loop; Quit makes MainLoop give this reference up.
  loop->self_ = loop;
  return loop;
}

MessageLoop::MessageLoop(const char* name) : MessageLoop(name, nullptr) {}

MessageLoop::MessageLoop(const char* name, SteadyNsSource clock)
    : name_(name ? name : ""), clock_(std::move(clock)) {
  thread_ = std::thread(&MessageLoop::MainLoop, this);
}

MessageLoop::~MessageLoop() {
  // The last reference may go on the loop's own thread, which cannot join itself, and a
  // std::thread destroyed while joinable would terminate the process.
  if (thread_.joinable()) thread_.detach();
}

uint64_t MessageLoop::TickMs() const {
  if (clock_) return static_cast<uint64_t>(clock_() / 1000000);
  return zvf_gettickcount();
}

MessageLoop::SteadyTimePoint MessageLoop::SteadyNow() const {
  if (clock_) return SteadyTimePoint(std::chrono::nanoseconds(clock_()));
  return std::chrono::steady_clock::now();
}

void MessageLoop::PostTaskInternal(std::function<void()> task) {
  const uint64_t tick = TickMs();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (quit_) return;  // `task` is destroyed unrun, outside the lock
    tasks_.push_back(Task{std::move(task), tick, static_cast<uint32_t>(tasks_.size()), {}});
  }
  condition_.notify_one();
}

// The queue holds only a weak reference: if the owner drops the function before its turn, the
// entry is skipped.
void MessageLoop::PostSharedTask(std::weak_ptr<const std::function<void()>> task) {
  const uint64_t tick = TickMs();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (quit_) return;
    Task entry;
    entry.post_tick_ms = tick;
    entry.queued_tasks = static_cast<uint32_t>(tasks_.size());
    entry.shared_task = std::move(task);
    tasks_.push_back(std::move(entry));
  }
  condition_.notify_one();
}

void MessageLoop::PostDelayTaskInternal(int delay_ms, std::function<void()> task) {
  const SteadyTimePoint now = SteadyNow();
  const uint64_t tick = TickMs();
  const SteadyTimePoint due = now + std::chrono::milliseconds(std::max(delay_ms, 0));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (quit_) return;
    delay_tasks_.emplace_back(std::move(task), due, tick, static_cast<uint32_t>(delay_tasks_.size()));
    // The front of the heap must be the task due first, as WaitForWork and DoInternalWork look at
    // no other.
    std::push_heap(delay_tasks_.begin(), delay_tasks_.end());
  }
  condition_.notify_one();
}

void MessageLoop::Quit() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex, or the thread could test it, miss the change and then sleep through the
    // notification.
    quit_ = true;
  }
  condition_.notify_all();
}

void MessageLoop::SetAbnormalThreshold(uint64_t queue_threshold_ms, uint64_t run_threshold_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_threshold_ms_ = queue_threshold_ms;
  run_threshold_ms_ = run_threshold_ms;
}

bool MessageLoop::BelongsToCurrentThread() const { return thread_.get_id() == std::this_thread::get_id(); }

void MessageLoop::SetPriority(int /*priority*/) {}

void MessageLoop::MainLoop() {
  if (name_.empty()) {
    std::ostringstream os;
    os << "MessageLoop_" << reinterpret_cast<void*>(pthread_self());
    name_ = os.str();
  }
  zvf_log(kLevelInfo, __FILE__, __LINE__, __FUNCTION__, "MessageLoop running: %s", name_.c_str());
  SetOsThreadName(name_);

  for (;;) {
    const bool more = DoInternalWork();
    std::unique_lock<std::mutex> lock(mutex_);
    if (quit_) break;
    if (more) continue;
    if (!WaitForWork(lock)) break;
  }

  zvf_log(kLevelInfo, __FILE__, __LINE__, __FUNCTION__, "MessageLoop finished: %s", name_.c_str());
  ClearTasks();
  std::shared_ptr<MessageLoop> self;
  {
    // The reference is only moved out under the lock and is dropped after the unlock, because
    // mutex_ may be destroyed with the object.
    std::lock_guard<std::mutex> lock(mutex_);
    self.swap(self_);
  }
  // `self` may be the last reference: nothing of this object is touched
  // after it goes.
}

bool MessageLoop::WaitForWork(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    if (quit_) return false;
    if (!tasks_.empty()) return true;
    if (delay_tasks_.empty()) {
      condition_.wait(lock);
      continue;
    }
    // Taken afresh after every wake-up, so that a delayed task posted during
    // the wait with an earlier due time ends the wait on time.
    const SteadyTimePoint deadline = delay_tasks_.front().due_time;
    if (SteadyNow() >= deadline) return true;
    // A condition variable cannot follow a test clock, so the deadline is polled for in short
    // slices of real time.
    if (clock_) {
      condition_.wait_for(lock, kTestClockPollSlice);
    } else {
      condition_.wait_until(lock, deadline);
    }
  }
}

bool MessageLoop::DoInternalWork() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // batch_ is empty here, so tasks_ is left empty. What the batch posts waits for the next
    // round, after a due delayed task has had its turn.
    batch_.swap(tasks_);
  }
  for (size_t i = 0; i < batch_.size(); ++i) {
    Task& entry = batch_[i];
    if (entry.task || !entry.shared_task.expired()) RunTask(entry, false);
    entry.shared_task.reset();
    bool quit;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit = quit_;
    }
    if (quit) {
      batch_.clear();  // the rest of the batch goes unrun (destroyed outside the lock)
      return false;
    }
  }
  batch_.clear();  // keeps the capacity for the next wake-up

  std::optional<DelayTask> due;
  {
    // One delayed task a round, so that immediate tasks posted meanwhile run before the next
    // delayed one.
    std::lock_guard<std::mutex> lock(mutex_);
    // After Quit nothing more starts, not even a due delayed task.
    if (!quit_ && !delay_tasks_.empty() && delay_tasks_.front().due_time <= SteadyNow()) {
      std::pop_heap(delay_tasks_.begin(), delay_tasks_.end());
      due.emplace(std::move(delay_tasks_.back()));
      delay_tasks_.pop_back();
    }
  }
  if (due && due->task) RunTask(*due, true);
  due.reset();

  std::lock_guard<std::mutex> lock(mutex_);
  return !tasks_.empty() || (!delay_tasks_.empty() && delay_tasks_.front().due_time <= SteadyNow());
}

void MessageLoop::RunTask(Task& entry, bool is_delay) {
  // Moved to a local so that the closure dies at a chosen point below; `shared` likewise keeps the
  // function alive through the call if its owner lets go.
  std::function<void()> task = std::move(entry.task);
  std::shared_ptr<const std::function<void()>> shared = entry.shared_task.lock();
  const uint64_t start = TickMs();
  if (task) {
    task();
  } else if (shared && *shared) {
    (*shared)();
  }
  const uint64_t end = TickMs();
  // Released after `end` is taken, so the closure's destructor is not counted in the run time.
  task = nullptr;
  shared.reset();

  // Posted at tick 1000, started at 1150 and finished at 1170 gives queuing 150 and run 20. A
  // value equal to its threshold is not reported.
  const uint64_t queuing = start - entry.post_tick_ms;
  const uint64_t run = end - start;
  unsigned long task_size = 0;
  unsigned long delay_task_size = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A delayed task's wait includes its own delay and is never judged.
    if (run <= run_threshold_ms_ && (is_delay || queuing <= queue_threshold_ms_)) return;
    task_size = tasks_.size();
    delay_task_size = delay_tasks_.size();
  }
  Report(task_size, delay_task_size, is_delay, queuing, run, entry.queued_tasks);
}

void MessageLoop::Report(unsigned long task_size, unsigned long delay_task_size, bool is_delay,
                         uint64_t queuing_elapsed, uint64_t schedule_elapsed, uint32_t queue_tasks) {
  // RunTask calls this on the loop thread alone, so the report counters are used without the lock.
  // Reports refused here are dropped, not kept for later.
  const uint64_t now = TickMs();
  if (report_count_ >= kMaxBusyReports || now < last_report_ms_ + kBusyReportSpacingMs) return;
  last_report_ms_ = now;
  ++report_count_;

  std::ostringstream os;
  os << "thread_name:[" << name_ << "] task_size:[" << task_size << "] delay_task_size:["
     << delay_task_size << "], current task: is_delay[" << (is_delay ? 1 : 0) << "] queuing_elapsed["
     << queuing_elapsed << "] schedule_elapsed[" << schedule_elapsed << "] queue_tasks[" << queue_tasks
     << "]";
  morvik::monitor::OnlineLog(2, "MessageLoop Busy", os.str().c_str(), 0, nullptr);
}

void MessageLoop::ClearTasks() {
  std::vector<Task> tasks;
  std::vector<DelayTask> delay_tasks;
  {
    // quit_ is set by now, so whatever the destroyed closures post is refused and the queues stay
    // empty.
    std::lock_guard<std::mutex> lock(mutex_);
    tasks.swap(tasks_);
    delay_tasks.swap(delay_tasks_);
  }
  // Destroyed here, outside the lock: a closure's destructor may post.
}

}  // namespace zvmorvik
