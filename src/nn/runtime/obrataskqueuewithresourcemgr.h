// The context's task queue: every task runs with the runtime resource of the
// thread that runs it (the worker's own, or the direct-mode resource when the
// queue has no workers). Threading as OBRATaskQueue; the context and its
// resource manager must outlive the queue.
#pragma once

#include <memory>

#include "nn/runtime/obrataskqueue.h"

namespace obra {

class OBRAContext;

class OBRATaskQueueWithResourceMgr : public OBRATaskQueue {
 public:
  explicit OBRATaskQueueWithResourceMgr(OBRAContext* context) : context_(context) {}
  ~OBRATaskQueueWithResourceMgr() override;

  // Starts the workers, gives each (or the direct mode) a resource and
  // stores the device text in the context. 5 without a resource manager.
  int Start(int n) override;
  int RunTaskImpl(const std::shared_ptr<OBRATask>& task) override;
  // Releases the exiting worker's tensors.
  int OnThreadExit(pthread_t id) override;

 private:
  OBRAContext* context_;
};

}  // namespace obra
