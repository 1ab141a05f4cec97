// Runs tasks on worker threads ("OBRATaskWorker") while the poster waits, or
// on the poster's own thread when the queue has no workers. RunTaskSync may
// be called from any thread; Start and Stop from the owner's thread, once
// each (a queue is never restarted). Stop completes every task still
// pending with result -1, so no poster waits forever; a task posted after
// Stop is refused the same way.
#pragma once

#include <pthread.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "nn/runtime/obrasemaphore.h"

namespace obra {

class OBRATask {
 public:
  virtual ~OBRATask() = default;
  // Runs the task with `context` (the runtime resource in a resource-aware
  // queue, else empty) and sets `result`.
  virtual void Run(const std::shared_ptr<void>& context) = 0;

  int32_t result = -1;
  OBRASemaphore done{0};  // signalled once each time the task has been run
};

class OBRATaskQueue {
 public:
  OBRATaskQueue() = default;
  // The workers must have been joined by Stop.
  virtual ~OBRATaskQueue();
  OBRATaskQueue(const OBRATaskQueue&) = delete;
  OBRATaskQueue& operator=(const OBRATaskQueue&) = delete;

  // Starts `n` workers (none for n < 1). 0, or -1 (logged, no worker left)
  // when a thread cannot be created.
  virtual int Start(int n);
  // Ends and joins the workers; the thread objects stay counted. 0.
  virtual int Stop();
  // The task's result once it has run (inline without workers).
  virtual int RunTaskSync(const std::shared_ptr<OBRATask>& task);
  virtual int OnThreadExit(pthread_t id);
  // Takes the front pending task into `out` if there is one; 0.
  virtual int FetchTask(std::shared_ptr<OBRATask>& out);
  virtual int RunTaskImpl(const std::shared_ptr<OBRATask>& task);

  size_t thread_cnt() const { return workers_.size(); }
  bool running() const { return running_.load(); }
  int32_t busy() const { return busy_.load(); }
  size_t pending_count();
  // The workers' thread handles, in worker order.
  std::vector<pthread_t> worker_ids() const;

 protected:
  // For destructors of derived queues: stops a queue still running, while
  // the derived part that its workers call is alive.
  void StopIfRunning();

 private:
  void WorkerLoop();

  std::deque<std::shared_ptr<OBRATask>> pending_;  // guarded by lock_
  std::vector<std::thread> workers_;
  std::mutex lock_;
  std::atomic<bool> running_{false};
  bool stopped_ = false;  // guarded by lock_; set by Stop
  OBRASemaphore wake_{0};
  std::atomic<int32_t> busy_{0};
};

}  // namespace obra
