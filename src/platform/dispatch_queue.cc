#include "platform/dispatch_queue.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"

namespace kivo::platform {

namespace {
constexpr char kMainQueueName[] = "KivoMainQueue";
// Delays beyond a year are cut to a year: far enough, and clear of overflow.
constexpr int64_t kMaxDelayMs = 365LL * 24 * 3600 * 1000;
}  // namespace

struct DispatchQueue::CancelToken::Flag {
  std::atomic<bool> cancelled{false};
};

void DispatchQueue::CancelToken::Cancel() {
  if (flag_) flag_->cancelled.store(true);
}

bool DispatchQueue::CancelToken::IsCancelled() const { return !flag_ || flag_->cancelled.load(); }

struct DispatchQueue::State {
  explicit State(std::string n) : name(std::move(n)) {}

  const std::string name;
  mutable std::mutex mutex;
  std::condition_variable wake;
  // Keyed by (due tick in ms, posting number): map order is run order.
  std::map<std::pair<uint64_t, uint64_t>, Task> tasks;
  std::map<const void*, void*> specific;
  uint64_t next_seq = 0;
  bool stopped = false;
  bool has_runner = false;  // a thread runs or is about to run the loop
  bool lazy = false;        // the runner starts on first post (main queue)
  bool concurrent = false;  // a global queue: tasks may overlap
  std::vector<std::thread> threads;
};

namespace {

thread_local const DispatchQueue::State* current_queue = nullptr;

void SetThreadName(const std::string& name) {
  const std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

// The loop of one queue thread; `state` is shared so that a queue object
// destroyed by its own task leaves the loop a live state to finish on.
void RunLoop(const std::shared_ptr<DispatchQueue::State>& state) {
  current_queue = state.get();
  std::unique_lock<std::mutex> lock(state->mutex);
  while (!state->stopped) {
    if (state->tasks.empty()) {
      state->wake.wait(lock);
      continue;
    }
    auto first = state->tasks.begin();
    const uint64_t now = zvf_gettickcount();
    if (first->first.first > now) {
      // A test clock may jump meanwhile: Flush() and every post wake us.
      state->wake.wait_for(lock, std::chrono::milliseconds(first->first.first - now));
      continue;
    }
    DispatchQueue::Task task = std::move(first->second);
    state->tasks.erase(first);
    lock.unlock();
    task();
    task = nullptr;  // captures die outside the lock too
    lock.lock();
  }
  current_queue = nullptr;
}

void StartThreads(const std::shared_ptr<DispatchQueue::State>& state, int count) {
  state->has_runner = true;
  for (int i = 0; i < count; ++i) {
    state->threads.emplace_back([state] {
      SetThreadName(state->name);
      RunLoop(state);
    });
  }
}

int IsMainThreadForLog() { return IsMainThread() ? 1 : 0; }

// The log line's main-thread marker follows the main queue, not the
// process's first thread.
[[maybe_unused]] const bool g_log_predicate_installed = [] {
  zvf_logger_set_main_thread_predicate(&IsMainThreadForLog);
  return true;
}();

// The rendezvous of SyncRun: the queue reaches the barrier task, the caller
// runs its work, then releases the queue.
struct SyncGate {
  std::mutex mutex;
  std::condition_variable cv;
  bool reached = false;   // the queue runs the barrier and waits
  bool gone = false;      // the barrier task ran or was dropped
  bool released = false;  // the caller is done
};

// Captured by the barrier task only: its end (after the run or when Stop()
// drops the task) tells the caller that no barrier will come.
struct SyncGateNotifier {
  explicit SyncGateNotifier(std::shared_ptr<SyncGate> g) : gate(std::move(g)) {}
  ~SyncGateNotifier() {
    std::lock_guard<std::mutex> lock(gate->mutex);
    gate->gone = true;
    gate->cv.notify_all();
  }
  std::shared_ptr<SyncGate> gate;
};

}  // namespace

DispatchQueue::DispatchQueue(std::string name) : state_(std::make_shared<State>(std::move(name))) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  StartThreads(state_, 1);
}

DispatchQueue::DispatchQueue(std::string name, LazyThread)
    : state_(std::make_shared<State>(std::move(name))) {
  state_->lazy = true;
}

DispatchQueue::DispatchQueue(std::string name, int threads)
    : state_(std::make_shared<State>(std::move(name))) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->concurrent = true;
  StartThreads(state_, threads);
}

std::shared_ptr<DispatchQueue> DispatchQueue::Create(std::string name) {
  return std::make_shared<DispatchQueue>(std::move(name));
}

DispatchQueue::~DispatchQueue() { Stop(); }

void DispatchQueue::EnsureRunner() {
  // Called with the lock held.
  if (state_->lazy && !state_->has_runner && !state_->stopped) StartThreads(state_, 1);
}

bool DispatchQueue::Async(Task task) { return After(0, std::move(task)); }

bool DispatchQueue::After(int64_t delay_ms, Task task) {
  const int64_t delay = delay_ms < 0 ? 0 : delay_ms > kMaxDelayMs ? kMaxDelayMs : delay_ms;
  return AtTick(zvf_gettickcount() + static_cast<uint64_t>(delay), std::move(task));
}

bool DispatchQueue::AtTick(uint64_t due_ms, Task task) {
  if (!task) return false;
  // Notified under the lock: once it is released the task may run and
  // destroy this queue object, so nothing here may touch it afterwards.
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->stopped) return false;
  EnsureRunner();
  state_->tasks.emplace(std::make_pair(due_ms, state_->next_seq++), std::move(task));
  state_->wake.notify_one();
  return true;
}

DispatchQueue::CancelToken DispatchQueue::AfterCancelable(int64_t delay_ms, Task task) {
  auto flag = std::make_shared<CancelToken::Flag>();
  if (!task) flag->cancelled = true;
  const bool queued = task && After(delay_ms, [flag, task = std::move(task)] {
                        if (!flag->cancelled.load()) task();
                      });
  if (!queued) flag->cancelled = true;
  return CancelToken(std::move(flag));
}

void DispatchQueue::SyncRun(const Task& f) {
  if (!f) return;
  if (IsCurrent()) {
    zvf_log(kLevelWarn, __FILE__, __LINE__, __FUNCTION__,
            "SyncRun on its own queue %s: runs inline", state_->name.c_str());
    f();
    return;
  }
  if (state_->concurrent) {
    f();
    return;
  }
  auto gate = std::make_shared<SyncGate>();
  auto notifier = std::make_shared<SyncGateNotifier>(gate);
  const bool queued = Async([gate, notifier] {
    std::unique_lock<std::mutex> lock(gate->mutex);
    gate->reached = true;
    gate->cv.notify_all();
    gate->cv.wait(lock, [&] { return gate->released; });
  });
  notifier.reset();  // the queued task holds the only one now
  bool reached = false;
  if (queued) {
    std::unique_lock<std::mutex> lock(gate->mutex);
    gate->cv.wait(lock, [&] { return gate->reached || gate->gone; });
    reached = gate->reached;
  }
  // Stopped, or dropped by Stop(): nothing of the queue runs any more, so
  // running here keeps the order too.
  const State* previous = current_queue;
  current_queue = state_.get();
  f();
  current_queue = previous;
  if (reached) {
    std::lock_guard<std::mutex> lock(gate->mutex);
    gate->released = true;
    gate->cv.notify_all();
  }
}

void DispatchQueue::Flush() {
  if (IsCurrent()) return;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->wake.notify_all();
  }
  std::future<void> done = Sync([] {});
  if (done.valid()) done.wait();
}

void DispatchQueue::SetSpecific(const void* key, void* value) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (value == nullptr) {
    state_->specific.erase(key);
  } else {
    state_->specific[key] = value;
  }
}

void* DispatchQueue::GetSpecific(const void* key) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const auto it = state_->specific.find(key);
  return it == state_->specific.end() ? nullptr : it->second;
}

void* DispatchQueue::CurrentSpecific(const void* key) {
  const State* state = current_queue;
  if (state == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(state->mutex);
  const auto it = state->specific.find(key);
  return it == state->specific.end() ? nullptr : it->second;
}

void DispatchQueue::Stop() {
  std::map<std::pair<uint64_t, uint64_t>, Task> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopped = true;
    dropped.swap(state_->tasks);
    threads.swap(state_->threads);
  }
  state_->wake.notify_all();
  dropped.clear();  // task captures may post elsewhere: never under the lock
  for (std::thread& thread : threads) {
    if (!thread.joinable()) continue;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

bool DispatchQueue::IsStopped() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->stopped;
}

bool DispatchQueue::HasRunner() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->has_runner;
}

bool DispatchQueue::IsCurrent() const { return current_queue == state_.get(); }

const std::string& DispatchQueue::name() const { return state_->name; }

DispatchQueue& DispatchQueue::Main() { return *MainHandle(); }

std::shared_ptr<DispatchQueue> DispatchQueue::MainHandle() {
  // Never destroyed: tasks may still run while the process exits.
  static auto* main = new std::shared_ptr<DispatchQueue>(
      new DispatchQueue(kMainQueueName, LazyThread{}));
  return *main;
}

std::shared_ptr<DispatchQueue> DispatchQueue::Global(GlobalKind kind) {
  static auto* utility =
      new std::shared_ptr<DispatchQueue>(new DispatchQueue("KivoGlobalUtil", 2));
  static auto* normal = new std::shared_ptr<DispatchQueue>(new DispatchQueue("KivoGlobalDef", 2));
  return kind == GlobalKind::kUtility ? *utility : *normal;
}

bool DispatchQueue::RunMainQueueOnCurrentThread() {
  DispatchQueue& main = Main();
  {
    std::lock_guard<std::mutex> lock(main.state_->mutex);
    if (main.state_->has_runner || main.state_->stopped) return false;
    main.state_->has_runner = true;
  }
  RunLoop(main.state_);
  return true;
}

bool IsMainThread() { return DispatchQueue::Main().IsCurrent(); }

}  // namespace kivo::platform
