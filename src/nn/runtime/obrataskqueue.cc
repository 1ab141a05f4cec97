/*
 * Hands tasks from posting threads to workers and returns their results. A poster appends under
 * lock_, raises wake_ and blocks on the task's own done semaphore; a worker takes the front task,
 * runs it and signals done. Without workers the poster runs the task itself.
 */
#include "nn/runtime/obrataskqueue.h"

#include <system_error>

#include "nn/runtime/obralog.h"
#include "nn/runtime/obrathread.h"

namespace obra {

namespace {
constexpr const char* kTag = "obra.OBRATaskQueue";
}  // namespace

OBRATaskQueue::~OBRATaskQueue() { StopIfRunning(); }

void OBRATaskQueue::StopIfRunning() {
  // A queue dropped without Stop would leave threads that use it.
  bool stopped = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopped = stopped_;
  }
  // Called after the guard is released, because Stop takes lock_ itself and the mutex is not
  // recursive.
  if (!stopped) Stop();
}

int OBRATaskQueue::Start(int n) {
  // Set before the first thread exists, as a worker that saw false would leave its loop at once.
  running_.store(true);
  try {
    for (int i = 0; i < n; ++i) {
      workers_.push_back(StartNamedThread("OBRATaskWorker", [this] { WorkerLoop(); }));
    }
  } catch (const std::system_error& error) {
    OBRA_LOGE(kTag, "start the task worker failed, cnt:%d, error:%s", n, error.what());
    running_.store(false);
    // If the third of four threads fails to start, two are in workers_: two signals release them
    // and both are joined. Clearing the vector with joinable threads in it would terminate the
    // process.
    for (size_t i = 0; i < workers_.size(); ++i) wake_.Signal();
    for (auto& worker : workers_) worker.join();
    workers_.clear();
    return -1;
  }
  return 0;
}

int OBRATaskQueue::Stop() {
  // Must precede the signals, or a woken worker could loop and go back to sleep. The joins happen
  // without lock_, which the workers need to finish.
  running_.store(false);
  for (size_t i = 0; i < workers_.size(); ++i) wake_.Signal();
  for (auto& worker : workers_) {
    try {
      if (worker.joinable()) worker.join();
    } catch (const std::system_error&) {
      OBRA_LOGE(kTag, "%s", "system error when join the thread");
    }
  }
  // Tasks no worker took are completed unrun, so their posters return.
  std::deque<std::shared_ptr<OBRATask>> unrun;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Set in the same locked step as the swap, so a task is either in pending_ by now and
    // completed below, or its poster sees the flag and is refused.
    stopped_ = true;
    unrun.swap(pending_);
  }
  for (auto& task : unrun) {
    task->result = -1;
    task->done.Signal();
  }
  return 0;
}

int OBRATaskQueue::RunTaskSync(const std::shared_ptr<OBRATask>& task) {
  if (task == nullptr) return 2;
  if (workers_.empty()) return RunTaskImpl(task);
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (stopped_) {
      OBRA_LOGE(kTag, "the task queue is stopped");
      task->result = -1;
      return -1;
    }
    pending_.push_back(task);
  }
  wake_.Signal();
  task->done.Wait();
  return task->result;
}

int OBRATaskQueue::OnThreadExit(pthread_t /*id*/) { return 0; }

int OBRATaskQueue::FetchTask(std::shared_ptr<OBRATask>& out) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!pending_.empty()) {
    out = std::move(pending_.front());
    pending_.pop_front();
  }
  return 0;
}

int OBRATaskQueue::RunTaskImpl(const std::shared_ptr<OBRATask>& task) {
  busy_.fetch_add(1);
  // The base queue has no resource to offer, so tasks run here get an empty context.
  task->Run(nullptr);
  busy_.fetch_sub(1);
  task->done.Signal();
  return task->result;
}

size_t OBRATaskQueue::pending_count() {
  std::lock_guard<std::mutex> guard(lock_);
  return pending_.size();
}

std::vector<pthread_t> OBRATaskQueue::worker_ids() const {
  std::vector<pthread_t> ids;
  ids.reserve(workers_.size());
  // The cast is needed because native_handle is not a const member.
  for (const auto& worker : workers_) ids.push_back(const_cast<std::thread&>(worker).native_handle());
  return ids;
}

void OBRATaskQueue::WorkerLoop() {
  while (running_.load()) {
    size_t waiting = 0;
    {
      std::lock_guard<std::mutex> guard(lock_);
      waiting = pending_.size();
    }
    // Waiting is skipped while tasks are queued, so wake_ can keep surplus counts. If two tasks
    // arrive while the only worker is busy, it runs both without waiting, then passes Wait twice,
    // finds nothing and blocks on the third.
    if (waiting == 0) wake_.Wait();
    std::shared_ptr<OBRATask> task;
    // A wake does not promise a task: another worker may have taken it, or Stop sent the signal.
    if (FetchTask(task) == 0 && task != nullptr) RunTaskImpl(task);
  }
  OnThreadExit(pthread_self());
}

}  // namespace obra
