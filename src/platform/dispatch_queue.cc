#include "platform/dispatch_queue.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace kivo::platform {

namespace {
using Clock = std::chrono::steady_clock;
constexpr char kMainQueueName[] = "KivoMainQueue";
}  // namespace

struct DispatchQueue::State {
  explicit State(std::string n) : name(std::move(n)) {}

  const std::string name;
  mutable std::mutex mutex;
  std::condition_variable wake;
  // Keyed by (due time, posting number): map order is run order.
  std::map<std::pair<Clock::time_point, uint64_t>, Task> tasks;
  uint64_t next_seq = 0;
  bool stopped = false;
  bool has_runner = false;  // a thread runs or is about to run the loop
  bool lazy = false;        // the runner starts on first post (main queue)
  std::thread thread;
};

namespace {

thread_local const DispatchQueue::State* current_queue = nullptr;

void SetThreadName(const std::string& name) {
  const std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

// The loop of one queue; `state` is shared so that a queue object destroyed
// by its own task leaves the loop a live state to finish on.
void RunLoop(const std::shared_ptr<DispatchQueue::State>& state) {
  current_queue = state.get();
  std::unique_lock<std::mutex> lock(state->mutex);
  while (!state->stopped) {
    if (state->tasks.empty()) {
      state->wake.wait(lock);
      continue;
    }
    auto first = state->tasks.begin();
    if (first->first.first > Clock::now()) {
      state->wake.wait_until(lock, first->first.first);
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

void StartThread(const std::shared_ptr<DispatchQueue::State>& state) {
  state->has_runner = true;
  state->thread = std::thread([state] {
    SetThreadName(state->name);
    RunLoop(state);
  });
}

}  // namespace

DispatchQueue::DispatchQueue(std::string name) : state_(std::make_shared<State>(std::move(name))) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  StartThread(state_);
}

DispatchQueue::DispatchQueue(std::string name, LazyThread)
    : state_(std::make_shared<State>(std::move(name))) {
  state_->lazy = true;
}

DispatchQueue::~DispatchQueue() { Stop(); }

void DispatchQueue::EnsureRunner() {
  // Called with the lock held.
  if (state_->lazy && !state_->has_runner && !state_->stopped) StartThread(state_);
}

bool DispatchQueue::Async(Task task) { return After(0, std::move(task)); }

bool DispatchQueue::After(int64_t delay_ms, Task task) {
  if (!task) return false;
  // Delays beyond a year are cut to a year: far enough, and clear of the
  // clock's overflow.
  constexpr int64_t kMaxDelayMs = 365LL * 24 * 3600 * 1000;
  const int64_t delay = delay_ms < 0 ? 0 : delay_ms > kMaxDelayMs ? kMaxDelayMs : delay_ms;
  const Clock::time_point due = Clock::now() + std::chrono::milliseconds(delay);
  // Notified under the lock: once it is released the task may run and
  // destroy this queue object, so nothing here may touch it afterwards.
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->stopped) return false;
  EnsureRunner();
  state_->tasks.emplace(std::make_pair(due, state_->next_seq++), std::move(task));
  state_->wake.notify_one();
  return true;
}

void DispatchQueue::Stop() {
  std::map<std::pair<Clock::time_point, uint64_t>, Task> dropped;
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopped = true;
    dropped.swap(state_->tasks);
    thread = std::move(state_->thread);
  }
  state_->wake.notify_all();
  dropped.clear();  // task captures may post elsewhere: never under the lock
  if (thread.joinable()) {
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

DispatchQueue& DispatchQueue::Main() {
  // Never destroyed: tasks may still run while the process exits.
  static DispatchQueue* main = new DispatchQueue(kMainQueueName, LazyThread{});
  return *main;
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

}  // namespace kivo::platform
