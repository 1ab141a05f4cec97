// Intra-layer thread pool: splits one batch of independent callables over a
// fixed set of workers ("OBRAAccWorker"), the caller taking its own share.
// One batch at a time per pool: the thread that calls RunTasks owns the pool
// until it returns (a pool belongs to one runtime resource, used by one
// thread at a time). Uninit is called once, by the owner, before the pool is
// destroyed.
#pragma once

#include <pthread.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "nn/runtime/obrasemaphore.h"

namespace obra {

class OBRAMultiThreadAcc {
 public:
  virtual ~OBRAMultiThreadAcc() = default;
  virtual int ConfigEnv() { return 0; }
  // Calls every callable of `tasks` exactly once; returns 0 when all have
  // finished. `maxThreads` caps the workers used (negative: no cap).
  virtual int RunTasks(std::vector<std::function<void()>>& tasks, int maxThreads) = 0;
  // Ends and joins the workers; the pool takes no work afterwards.
  virtual int Uninit() = 0;
};

class OBRAMultiThreadAccSTL : public OBRAMultiThreadAcc {
 public:
  // Starts `n` workers (a negative count is taken as 0) and returns once
  // each has made its first idle signal. Throws std::system_error when a
  // worker cannot be created (the workers already started are joined).
  explicit OBRAMultiThreadAccSTL(int n);
  ~OBRAMultiThreadAccSTL() override;
  OBRAMultiThreadAccSTL(const OBRAMultiThreadAccSTL&) = delete;
  OBRAMultiThreadAccSTL& operator=(const OBRAMultiThreadAccSTL&) = delete;

  int RunTasks(std::vector<std::function<void()>>& tasks, int maxThreads) override;
  int Uninit() override;

  int thread_count() const { return thread_count_; }
  // Number of workers not yet joined.
  size_t live_worker_count() const { return worker_ids_.size(); }

 private:
  void WorkerLoop(int index);
  void StopWorkers();
  bool HasWork(int index);

  int thread_count_;
  std::vector<std::thread> workers_;
  std::vector<std::shared_ptr<std::mutex>> worker_locks_;
  std::set<pthread_t> worker_ids_;  // written only while no batch runs
  std::atomic<bool> live_{true};
  std::vector<std::shared_ptr<OBRASemaphore>> worker_wake_;
  std::vector<std::deque<std::function<void()>*>> queues_;  // queue i under lock i
  OBRASemaphore finish_{0};
};

// A pool of `n` workers, or null (logged) when its threads cannot be made.
std::shared_ptr<OBRAMultiThreadAcc> CreateMultiThreadAcc(int n);

}  // namespace obra
