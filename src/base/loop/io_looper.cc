/*
 * Runs one thread that alternates between queued work and a wait on its sockets. Posts put
 * immediate and timed tasks in two queues, each under its own mutex, and signal the breaker only
 * while `listening` is set. Each pass of ThreadMain takes due timed tasks and immediate tasks in
 * turn until nothing is due or the time slice is spent, then listens if ListenTimeout allows it.
 * Start returns when the thread has registered itself. Stop sets `stopping`, after which no
 * further timed task starts, while queued immediate tasks still run before the thread ends.
 */
#include "base/loop/io_looper.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <limits>
#include <sstream>

#include "base/loop/io_breaker.h"
#include "base/loop/io_event_dispatcher.h"
#include "base/loop/io_listener.h"
#include "base/log/zvc_log.h"
#include "base/thread/multithreading.h"

#define LOOPER_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {
namespace {

constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kMinPeriodNs = 10 * kNsPerMs;
constexpr int64_t kTimeSliceNs = 24999999;
// The fire time that stands for no timed task. ListenTimeout sees it only after a clock reading
// has been subtracted, hence its test against half of this value.
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
// The longest listen of an idle pass while the looper stops: it looks this
// often whether its last dispatchers have gone (an owner may let one go
// without removing it). A running idle looper sleeps until its next timed
// task, however far: a post wakes it (see `listening`), and so does every
// socket it serves.
constexpr int64_t kIdleListenMaxMs = 75;

}  // namespace

// ---------------------------------------------------------------------------
// PeriodTask

ZVCIOLooper::PeriodTask::PeriodTask(int32_t id, TimePoint fire_time, int64_t period, Task task,
                                    const Location& location)
    : id(id),
      fire_time(fire_time),
      period(period),
      task(std::make_shared<Task>(std::move(task))),
      location(location.function, location.file_line) {}

// The source is left with no task, id -1 and period 0, so the loop does not queue it again and a
// cancel does not match it.
ZVCIOLooper::PeriodTask::PeriodTask(PeriodTask&& other) noexcept
    : id(other.id),
      fire_time(other.fire_time),
      period(other.period),
      task(std::move(other.task)),
      location(other.location) {
  other.id = -1;
  other.period = 0;
}

ZVCIOLooper::PeriodTask& ZVCIOLooper::PeriodTask::operator=(PeriodTask&& other) noexcept {
  if (this != &other) {
    id = other.id;
    fire_time = other.fire_time;
    period = other.period;
    task = std::move(other.task);
    location = other.location;
    other.id = -1;
    other.period = 0;
  }
  return *this;
}

void ZVCIOLooper::PeriodTask::resetFireTime() {
  const TimePoint now = ZVCIOLooper::Now();
  if (now < fire_time) return;
  const int64_t step = period < 1 ? kMinPeriodNs : period;
  // Missed periods are skipped, not run in a burst, and the grid is kept: fire time 100 ms, period
  // 30 ms, now 170 ms gives 70 / 30 + 1 = 3 steps, so 190 ms. When now equals the fire time, the
  // result is one step ahead.
  fire_time += ((now - fire_time) / step + 1) * step;
}

void ZVCIOLooper::PeriodTask::reset() {
  id = -1;
  period = 0;
  task.reset();
  location = Location();
}

// ---------------------------------------------------------------------------
// IOLooperManager

IOLooperManager& IOLooperManager::Instance() {
  static IOLooperManager* manager = new IOLooperManager();  // lives for the process
  return *manager;
}

IOLooperManager::IOLooperManager() {
  pthread_key_create(&key_, nullptr);
  InitCocoaMultiThreading();
}

ZVCIOLooper* IOLooperManager::Get() const {
  return static_cast<ZVCIOLooper*>(pthread_getspecific(key_));
}

void IOLooperManager::Set(ZVCIOLooper* looper) { pthread_setspecific(key_, looper); }

// ---------------------------------------------------------------------------
// ZVCIOLooper

ZVCIOLooper::ZVCIOLooper(const char* name, bool network)
    : network(network),
      name(name ? name : ""),
      m_IOBreaker(std::make_shared<ZVCIOBreaker>()),
      listener(std::make_shared<ZVCIOListener>()) {}

ZVCIOLooper::~ZVCIOLooper() {
  Stop();
  std::lock_guard<std::recursive_mutex> lock(thread_mutex);
  // A std::thread destroyed while joinable terminates the process. Joining is no option, as the
  // last reference may be dropped on the looper thread itself.
  if (thread.joinable()) thread.detach();
}

ZVCIOLooper::TimePoint ZVCIOLooper::Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string ZVCIOLooper::GetName() const {
  std::lock_guard<std::mutex> lock(name_mutex);
  return name;
}

bool ZVCIOLooper::IsCurrentThread() const {
  const pthread_t id = thread_id.load();
  return id != 0 && pthread_equal(id, pthread_self());
}

std::shared_ptr<ZVCIOLooper> ZVCIOLooper::GetCurrentThreadLooper() {
  ZVCIOLooper* looper = IOLooperManager::Instance().Get();
  if (!looper) return nullptr;
  return looper->weak_from_this().lock();
}

bool ZVCIOLooper::Start() {
  stopping = false;
  if (m_LoopRunning.exchange(true)) return false;
  std::weak_ptr<ZVCIOLooper> weak_self = weak_from_this();
  if (weak_self.expired()) {
    LOOPER_LOG(kLevelError, "IOLooper: Start %s needs a looper owned by a shared_ptr",
               GetName().c_str());
    m_LoopRunning = false;
    return false;
  }
  std::thread previous;
  {
    std::lock_guard<std::recursive_mutex> lock(thread_mutex);
    stop_joining = false;
    // The thread of an earlier run may still be in its last lines.
    if (thread.joinable()) previous = std::move(thread);
  }
  // Joined without thread_mutex, which the old thread takes in its last lines: holding it here
  // could deadlock.
  if (previous.joinable()) previous.join();

  std::promise<void> started;
  std::future<void> started_future = started.get_future();
  {
    std::lock_guard<std::recursive_mutex> lock(thread_mutex);
    // The promise is captured by reference and lives in this frame, so Start must not return
    // before the wait below has ended.
    thread = std::thread([this, weak_self, &started] { ThreadMain(weak_self, &started); });
  }
  started_future.wait();
  return true;
}

bool ZVCIOLooper::Stop() {
  if (!m_LoopRunning.load()) {
    LOOPER_LOG(kLevelWarn, "IOLooper: Stop %s m_LoopRunning.load() false", GetName().c_str());
    return false;
  }
  const bool from_other_thread = !IsCurrentThread();
  if (from_other_thread) {
    // Marked before the thread can see `stopping`, so that it never detaches
    // itself while this call is about to join it.
    std::lock_guard<std::recursive_mutex> lock(thread_mutex);
    stop_joining = true;
  }
  stopping = true;
  LOOPER_LOG(kLevelWarn, "IOLooper: Stop %s", GetName().c_str());
  if (m_IOBreaker) m_IOBreaker->Break();
  if (from_other_thread) {
    std::thread joining;
    {
      std::lock_guard<std::recursive_mutex> lock(thread_mutex);
      // Moved out under the mutex so that one caller alone joins; a second Stop finds an empty
      // handle and returns without waiting. The join comes after the unlock, since the ending
      // thread takes thread_mutex too.
      joining = std::move(thread);
    }
    if (joining.joinable()) joining.join();
  }
  return true;
}

void ZVCIOLooper::PostTask(const Location& location, Task task) {
  PostTaskInternal(location, std::move(task), false);
}

void ZVCIOLooper::RunTask(const Location& location, Task task) {
  if (stopping.load()) return;
  if (IsCurrentThread()) {
    // Runs ahead of the tasks already queued and leaves current_task as it was: PostCurrentTask
    // called from in here queues the outer immediate task again.
    if (task) task();
    return;
  }
  PostTaskInternal(location, std::move(task), false);
}

void ZVCIOLooper::PostTaskInternal(const Location& location, Task task, bool force) {
  // `force` lets RemoveIODispatcher through after Stop, when the loop still waits for dispatchers
  // to go. The check is made without task_mutex, so a post may slip in just as Stop is called; the
  // loop looks at the queue again before it ends.
  if (!force && stopping.load()) {
    LOOPER_LOG(kLevelError, "IOLooper: PostTask after looper has been stop %s",
               location.ToString().c_str());
    return;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(task_mutex);
    tasks.push_back(TASK{std::move(task), Location(location.function, location.file_line)});
  }
  if (m_IOBreaker) {
    WakeIfListening();
  } else {
    LOOPER_LOG(kLevelError, "IOLooper: PostTask ERROR m_IOBreaker null !!!!");
  }
}

void ZVCIOLooper::WakeIfListening() {
  // Read after the caller queued its work under the queue's mutex: see
  // `listening`.
  if (listening.load(std::memory_order_seq_cst)) m_IOBreaker->Break();
}

bool ZVCIOLooper::EnterListen(TimePoint next_fire) {
  // Must precede both looks: in the reverse order, a post between look and store would be missed
  // by the look, send no signal and sit until the wait ended.
  listening.store(true, std::memory_order_seq_cst);
  {
    std::lock_guard<std::recursive_mutex> lock(task_mutex);
    if (!tasks.empty()) return true;
  }
  std::lock_guard<std::recursive_mutex> lock(period_mutex);
  // A period task scheduled during the pass that falls due before the one
  // this pass waits for.
  return !stopping.load() && !period_tasks.empty() && period_tasks.front().fire_time < next_fire;
}

void ZVCIOLooper::EmplacePeroidTask(PeriodTask task) {
  std::lock_guard<std::recursive_mutex> lock(period_mutex);
  if (period_tasks.size() >= 11) {
    LOOPER_LOG(kLevelWarn, "IOLooper: period task list count:%u>10",
               static_cast<unsigned>(period_tasks.size()));
  }
  // Keeps the list sorted by fire time, as the loop looks at the front alone. The strict
  // comparison puts a task behind those with the same fire time, so equal times run in insertion
  // order.
  auto it = std::find_if(period_tasks.begin(), period_tasks.end(),
                         [&](const PeriodTask& p) { return p.fire_time > task.fire_time; });
  period_tasks.insert(it, std::move(task));
}

int ZVCIOLooper::PostPeriodTask(const Location& location, int period_ms, Task task, bool repeat) {
  if (stopping.load()) {
    LOOPER_LOG(kLevelError, "IOLooper: PostPeriodTask after looper has been stop");
    return -1;
  }
  int id;
  {
    std::lock_guard<std::recursive_mutex> lock(period_mutex);
    id = next_period_id++;
    // The fire time starts as now, and resetFireTime moves it at least one period on. With
    // period_ms 0 that step is 10 ms, and the period stays 0, so the task runs once even with
    // `repeat`.
    PeriodTask period_task(id, Now(), static_cast<int64_t>(period_ms) * kNsPerMs, std::move(task),
                           location);
    period_task.resetFireTime();
    // Cleared only now, because the step above needed the real period.
    if (!repeat) period_task.period = 0;
    EmplacePeroidTask(std::move(period_task));
  }
  if (m_IOBreaker) {
    WakeIfListening();
  } else {
    LOOPER_LOG(kLevelError, "IOLooper: PostPeriodTask ERROR m_IOBreaker null !!!!");
  }
  return id;
}

bool ZVCIOLooper::CancelPeriodTask(int id) {
  std::lock_guard<std::recursive_mutex> lock(period_mutex);
  // A running task is out of the list and held here. Zeroing its period lets the current run
  // finish and keeps the loop from queueing it again. HoldsTask stops an empty holder, whose id is
  // -1, from matching.
  if (current_period_task.HoldsTask() && id == current_period_task.id) {
    current_period_task.period = 0;
    LOOPER_LOG(kLevelDebug, "IOLooper: cancel period task|id:%d", id);
    return true;
  }
  auto it = std::find_if(period_tasks.begin(), period_tasks.end(),
                         [id](const PeriodTask& p) { return p.id == id; });
  if (it == period_tasks.end()) return false;
  period_tasks.erase(it);
  LOOPER_LOG(kLevelDebug, "IOLooper: cancel period task|id:%d", id);
  return true;
}

bool ZVCIOLooper::PostCurrentTask() {
  if (!IsCurrentThread()) return false;
  if (!current_task.task) {
    LOOPER_LOG(kLevelError, "IOLooper: PostCurrentTask is called when there has not running task");
    return false;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(task_mutex);
    // Copied, since the original is still executing. `stopping` is not checked: a task queued
    // again here during a stop still runs before the loop ends.
    tasks.push_back(current_task);
  }
  if (m_IOBreaker) {
    WakeIfListening();
  } else {
    LOOPER_LOG(kLevelError, "IOLooper: PostCurrentTask ERROR m_IOBreaker null !!!!");
  }
  return true;
}

bool ZVCIOLooper::PostCurrentPeriodTask(int period_ms, bool repeat) {
  if (!IsCurrentThread()) return false;
  {
    std::lock_guard<std::recursive_mutex> lock(period_mutex);
    if (!current_period_task.HoldsTask()) {
      LOOPER_LOG(kLevelError,
                 "IOLooper: PostCurrentPeriodTask is called when there has not running period task");
      return false;
    }
    current_period_task.period = static_cast<int64_t>(period_ms) * kNsPerMs;
    // Steps from the old fire time with the new period: due at 1000 ms and called at 1003 ms with
    // period_ms 50, the task fires next at 1050 ms. Its id is kept, so CancelPeriodTask still
    // finds it.
    current_period_task.resetFireTime();
    if (!repeat) current_period_task.period = 0;
    EmplacePeroidTask(std::move(current_period_task));
    // With the holder emptied, the loop finds period 0 after the run and does not queue the task
    // twice; a second call in the same run returns false.
    current_period_task.reset();
  }
  if (m_IOBreaker) {
    WakeIfListening();
  } else {
    LOOPER_LOG(kLevelError, "IOLooper: PostCurrentPeriodTask ERROR m_IOBreaker null !!!!");
  }
  return true;
}

bool ZVCIOLooper::CancelCurrentPeriodTask() {
  if (!IsCurrentThread()) return false;
  std::lock_guard<std::recursive_mutex> lock(period_mutex);
  if (!current_period_task.HoldsTask()) {
    LOOPER_LOG(kLevelError, "IOLooper: period task not exists|id:current|action:cancel");
    return false;
  }
  current_period_task.period = 0;
  LOOPER_LOG(kLevelDebug, "IOLooper: cancel period task|id:current");
  return true;
}

void ZVCIOLooper::AddIODispatcher(std::weak_ptr<ZVCIOEventDispatcher> dispatcher) {
  if (IsCurrentThread()) {
    listener->AddEventDispatcher(dispatcher);
    return;
  }
  std::shared_ptr<ZVCIOListener> l = listener;
  PostTaskInternal(
      Location("AddIODispatcher", __FILE__),
      [l, dispatcher] { l->AddEventDispatcher(dispatcher); }, false);
}

void ZVCIOLooper::RemoveIODispatcher(std::weak_ptr<ZVCIOEventDispatcher> dispatcher, int64_t fd) {
  if (IsCurrentThread()) {
    listener->RemoveEventDispatcher(dispatcher, fd);
    return;
  }
  std::shared_ptr<ZVCIOListener> l = listener;
  // The task keeps the dispatcher alive until it has been removed.
  std::shared_ptr<ZVCIOEventDispatcher> keep = dispatcher.lock();
  PostTaskInternal(
      Location("RemoveIODispatcher", __FILE__),
      [l, dispatcher, keep, fd] { l->RemoveEventDispatcher(dispatcher, fd); }, true);
}

bool ZVCIOLooper::ListenTimeout(int64_t wait_ns, bool empty, int* timeout_ms) const {
  if (!network && !empty) return false;
  const int64_t floor_ms = network ? 30 : 20;
  if (empty && !stopping.load()) {
    // Idle: until the next timed task (no timed task: until woken), rounded
    // up so that the wait does not end just before it is due.
    if (wait_ns >= kNever / 2) {
      *timeout_ms = -1;
      return true;
    }
    // 40,000,001 ns gives 41 ms. The floor wins over an earlier due time: 5 ms becomes 30 ms on a
    // network looper and 20 ms on others. A negative wait counts as 0.
    const int64_t wait_ms = (std::max<int64_t>(wait_ns, 0) + kNsPerMs - 1) / kNsPerMs;
    *timeout_ms = static_cast<int>(std::clamp<int64_t>(wait_ms, floor_ms, std::numeric_limits<int>::max()));
    return true;
  }
  // Reached while stopping or, on a network looper, with tasks left. If tasks are left,
  // EnterListen finds them and ThreadMain replaces this value by 0.
  const int64_t wait_ms = std::max<int64_t>(wait_ns / kNsPerMs, 0);
  *timeout_ms = static_cast<int>(std::clamp<int64_t>(wait_ms, floor_ms, empty ? kIdleListenMaxMs : 50));
  return true;
}

void ZVCIOLooper::ThreadMain(std::weak_ptr<ZVCIOLooper> weak_self, std::promise<void>* started) {
  std::shared_ptr<ZVCIOLooper> self = weak_self.lock();
  thread_id = pthread_self();
  IOLooperManager::Instance().Set(this);
  std::string thread_name;
  {
    std::lock_guard<std::mutex> lock(name_mutex);
    LOOPER_LOG(kLevelInfo, "IOLooper: %s %d", name.c_str(), __LINE__);
    if (name.empty()) {
      std::ostringstream text;
      text << "IOLooper_" << reinterpret_cast<void*>(pthread_self());
      name = text.str();
    }
    thread_name = name;
  }
  started->set_value();  // `started` is gone after this line

  LOOPER_LOG(kLevelInfo, "IOLooper: looper start work|name:%s", thread_name.c_str());
  // The removal at the end of an earlier run cleared the breaker's filter: a
  // restarted looper would otherwise run without its wake-up (a post would
  // wait for the next idle poll).
  m_IOBreaker->EnableEvents(kDispatcherEventRead, false);
  listener->AddEventDispatcher(m_IOBreaker);
  // Linux refuses thread names longer than 15 characters, so the name is cut rather than lost.
  pthread_setname_np(pthread_self(), thread_name.substr(0, 15).c_str());

  for (;;) {
    const TimePoint start = Now();
    TimePoint t = start;
    TimePoint next_fire = kNever;
    bool empty = true;
    int64_t wait = 0;
    // Each turn runs at most one task of either kind, so neither queue can starve the other.
    for (;;) {
      // (i) at most one due period task.
      {
        std::unique_lock<std::recursive_mutex> lock(period_mutex);
        // While stopping, kNever makes the loop pass over the remaining timed tasks and lets the
        // exit test below succeed.
        if (stopping.load() || period_tasks.empty()) {
          next_fire = kNever;
        } else {
          next_fire = period_tasks.front().fire_time;
          if (t >= next_fire) {
            current_period_task = std::move(period_tasks.front());
            period_tasks.pop_front();
            std::shared_ptr<Task> running = current_period_task.task;
            lock.unlock();
            if (running && *running) (*running)();
            // Dropped before the lock is taken again: if the task was queued again and then
            // cancelled during its own run, this is the last reference, and the closure dies
            // outside period_mutex.
            running.reset();
            lock.lock();
            // Read after the run, since a cancel may have zeroed it meanwhile.
            if (current_period_task.period >= 1) {
              current_period_task.resetFireTime();
              EmplacePeroidTask(std::move(current_period_task));
            }
            current_period_task.reset();
            next_fire = period_tasks.empty() ? kNever : period_tasks.front().fire_time;
          }
        }
      }
      // (ii) at most one immediate task.
      {
        std::lock_guard<std::recursive_mutex> lock(task_mutex);
        if (!tasks.empty()) {
          current_task = std::move(tasks.front());
          tasks.pop_front();
          // Tasks posted by the one about to run are not counted here. The pass may then end, but
          // EnterListen sees them and the listen becomes a plain poll.
          empty = tasks.empty();
        } else {
          empty = true;
        }
      }
      // (iii)
      if (current_task.task) current_task.task();
      // Destroys the closure before the next turn and makes PostCurrentTask fail outside an
      // immediate task.
      current_task.task = nullptr;
      current_task.location = Location();
      // (iv)
      t = Now();
      wait = next_fire - t;
      if (next_fire > t && empty) break;
      // Tested at the end of a turn, so every pass makes progress; a task that outlasts the slice
      // is not interrupted.
      if (t - start > kTimeSliceNs || stopping.load()) break;
    }
    int timeout_ms = 0;
    if (ListenTimeout(wait, empty, &timeout_ms) && listener) {
      // Work that came in while this pass ran (its posts did not signal the
      // breaker): poll the sockets without waiting, then run it.
      if (EnterListen(next_fire)) timeout_ms = 0;
      listener->Listen(timeout_ms, &listening);
    }
    // The breaker itself counts as one dispatcher, so fewer than two means that the others are
    // gone.
    if (next_fire == kNever && empty && stopping.load() &&
        (!listener || listener->GetEventDispatcherCount() < 2)) {
      // `empty` was taken before the last task ran and the listen: a task
      // queued since (before Stop refused new ones) must still run.
      std::lock_guard<std::recursive_mutex> lock(task_mutex);
      if (tasks.empty()) break;
    }
  }

  listener->RemoveEventDispatcher(m_IOBreaker, m_IOBreaker->GetEventFD());
  IOLooperManager::Instance().Set(nullptr);
  thread_id = 0;
  m_LoopRunning = false;
  LOOPER_LOG(kLevelWarn, "IOLooper: looper stop work|name:%s", thread_name.c_str());
  {
    std::lock_guard<std::recursive_mutex> lock(thread_mutex);
    if (!stop_joining) {
      LOOPER_LOG(kLevelWarn, "IOLooper: looper detach name:%s", thread_name.c_str());
      // The ids differ when a Start has already moved the handle out to join this thread.
      if (thread.get_id() == std::this_thread::get_id()) thread.detach();
    }
  }
  LOOPER_LOG(kLevelWarn, "IOLooper: looper end:%s", thread_name.c_str());
  // May destroy the looper on this very thread, so nothing of it is used afterwards and
  // thread_mutex has been released before.
  self.reset();
}

}  // namespace zvmorvik
