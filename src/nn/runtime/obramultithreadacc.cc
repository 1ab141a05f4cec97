/*
 * Runs a batch of callables on sleeping worker threads and on the calling thread. RunTasks puts
 * task pointers into per-worker queues, stores a countdown in finish_, wakes the workers that have
 * work and runs the rest itself. A woken WorkerLoop drains its queue, signals finish_ once and
 * sleeps again; the last of these signals lets RunTasks return.
 */
#include "nn/runtime/obramultithreadacc.h"

#include <cstdint>
#include <system_error>

#include "nn/runtime/obralog.h"
#include "nn/runtime/obrathread.h"

namespace obra {

namespace {
constexpr const char* kTag = "obra.OBRAMultiThreadAccSTL";
}  // namespace

OBRAMultiThreadAccSTL::OBRAMultiThreadAccSTL(int n) : thread_count_(n > 0 ? n : 0) {
  for (int i = 0; i < thread_count_; ++i) {
    worker_wake_.push_back(std::make_shared<OBRASemaphore>(0));
    worker_locks_.push_back(std::make_shared<std::mutex>());
  }
  queues_.resize(thread_count_);
  try {
    for (int i = 0; i < thread_count_; ++i) {
      workers_.push_back(StartNamedThread("OBRAAccWorker", [this, i] { WorkerLoop(i); }));
      worker_ids_.insert(workers_.back().native_handle());
    }
  } catch (const std::system_error&) {
    // The destructor does not run when the constructor throws, and destroying a joinable
    // std::thread ends the program, so the workers already started are joined here.
    StopWorkers();
    throw;
  }
  // Every worker's first idle signal comes before the first batch stores
  // its countdown; take them all here.
  for (int i = 0; i < thread_count_; ++i) finish_.Wait();
}

OBRAMultiThreadAccSTL::~OBRAMultiThreadAccSTL() {
  // The owner calls Uninit; joining here keeps a forgotten call harmless.
  StopWorkers();
}

void OBRAMultiThreadAccSTL::WorkerLoop(int index) {
  std::mutex& lock = *worker_locks_[index];
  OBRASemaphore& wake = *worker_wake_[index];
  while (live_.load()) {
    std::function<void()>* task = nullptr;
    {
      std::lock_guard<std::mutex> guard(lock);
      if (!queues_[index].empty()) {
        task = queues_[index].front();
        queues_[index].pop_front();
      }
    }
    if (task != nullptr) {
      (*task)();
      continue;
    }
    finish_.Signal();
    wake.Wait();
  }
}

int OBRAMultiThreadAccSTL::RunTasks(std::vector<std::function<void()>>& tasks, int maxThreads) {
  // A negative cap compares as larger than any pool size.
  const uint64_t cap = static_cast<uint64_t>(static_cast<int64_t>(maxThreads));
  const uint64_t size = static_cast<uint64_t>(static_cast<int64_t>(thread_count_));
  const uint64_t threads = cap < size ? cap : size;
  const uint64_t count = tasks.size();
  // The caller's share is rounded up: 10 tasks on 4 workers give own = 13 / 4 = 3 and queued = 7,
  // so workers 0 to 2 get two tasks each and worker 3 gets one.
  const uint64_t own = threads > 0 ? (threads + count - 1) / threads : count;
  const bool from_worker = worker_ids_.count(pthread_self()) != 0;
  // With one worker the caller's share is the whole batch, so nothing is queued. A nested call
  // from a worker runs inline, since waiting on finish_ there would disturb the countdown of the
  // outer batch.
  if (threads == 0 || static_cast<int32_t>(count - own) <= 0 || from_worker) {
    for (auto& task : tasks) task();
    return 0;
  }
  const uint64_t queued = count - own;
  for (uint64_t i = 0; i < queued; ++i) {
    const size_t worker = static_cast<size_t>(i % threads);
    std::lock_guard<std::mutex> guard(*worker_locks_[worker]);
    queues_[worker].push_back(&tasks[i]);
  }
  // Workers sleep until woken, so a queue filled above stays filled until
  // its worker is signalled below.
  int busy = 0;
  for (int i = 0; i < thread_count_; ++i) {
    if (HasWork(i)) ++busy;
  }
  // Three busy workers store -2; their three signals raise it to 1, which the Wait below takes.
  finish_.Store(1 - busy);
  for (int i = 0; i < thread_count_; ++i) {
    if (HasWork(i)) worker_wake_[i]->Signal();
  }
  for (uint64_t i = queued; i < count; ++i) tasks[i]();
  finish_.Wait();
  return 0;
}

bool OBRAMultiThreadAccSTL::HasWork(int index) {
  std::lock_guard<std::mutex> guard(*worker_locks_[index]);
  return !queues_[index].empty();
}

void OBRAMultiThreadAccSTL::StopWorkers() {
  // This must come before the wake-ups: a worker that woke and still saw true would go back to
  // sleep, and join would never return.
  live_.store(false);
  for (size_t i = 0; i < workers_.size(); ++i) worker_wake_[i]->Signal();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
  worker_ids_.clear();
}

int OBRAMultiThreadAccSTL::Uninit() {
  StopWorkers();
  worker_wake_.clear();
  return 0;
}

std::shared_ptr<OBRAMultiThreadAcc> CreateMultiThreadAcc(int n) {
  try {
    return std::make_shared<OBRAMultiThreadAccSTL>(n);
  } catch (const std::system_error& error) {
    OBRA_LOGE(kTag, "create the acc threads failed, cnt:%d, error:%s", n, error.what());
    return nullptr;
  }
}

}  // namespace obra
