/*
 * Runs each task with the runtime resource of the thread it is on. Start launches the workers and
 * then has the context's manager make their resources; each task looks its resource up and
 * prepares it before running, and an exiting worker releases its tensors. The manager must
 * therefore stay in place until the workers are joined.
 */
#include "nn/runtime/obrataskqueuewithresourcemgr.h"

#include <set>
#include <string>

#include "nn/runtime/obracontext.h"
#include "nn/runtime/obralog.h"
#include "nn/runtime/obrartresource.h"
#include "nn/runtime/obrartresourcemgr.h"

namespace obra {

namespace {
constexpr const char* kTag = "obra.OBRANetTaskQueue";
}  // namespace

OBRATaskQueueWithResourceMgr::~OBRATaskQueueWithResourceMgr() { StopIfRunning(); }

int OBRATaskQueueWithResourceMgr::Start(int n) {
  OBRARTResourceMgr* manager = context_ != nullptr ? context_->rt_resource_mgr().get() : nullptr;
  if (manager == nullptr) {
    OBRA_LOGE(kTag, "the rt resource mgr is not exist");
    return 5;
  }
  const int started = OBRATaskQueue::Start(n);
  if (started != 0) return started;
  // Keys come from thread handles, so the workers must exist first and no task may be posted
  // before Start returns. With n = 0 the list is empty and the manager makes the direct-mode
  // resource.
  const int ret = manager->GenerateRTResource4ThreadList(worker_ids());
  // The set merges equal descriptions: two resources that both return an empty one give the text
  // "|".
  std::set<std::string> descs;
  for (const auto& entry : manager->resources()) descs.insert(entry.second->GetDeviceDesc());
  std::string text;
  for (const auto& desc : descs) text += desc + "|";
  context_->set_device_desc(std::move(text));
  return ret;
}

int OBRATaskQueueWithResourceMgr::RunTaskImpl(const std::shared_ptr<OBRATask>& task) {
  // No autorelease scope exists on this platform.
  OBRARTResourceMgr* manager = context_ != nullptr ? context_->rt_resource_mgr().get() : nullptr;
  std::shared_ptr<OBRARTResource> resource;
  int ret = manager != nullptr ? manager->GetResource4CurThread(resource) : 5;
  if (ret != 0 || resource == nullptr) {
    if (ret == 0) ret = -1;
    OBRA_LOGE(kTag, "get rt resource failed, ret code:%d", ret);
    // Signalled on failure too, because the poster is blocked on done. It reads task->result,
    // which starts at -1, and not the code returned here.
    task->done.Signal();
    return ret;
  }
  ret = resource->ConfigRunningEnv();
  if (ret != 0) {
    OBRA_LOGE(kTag, "adjust runningenv failed, ret:%d", ret);
    task->done.Signal();
    return ret;
  }
  task->Run(resource);
  task->done.Signal();
  return task->result;
}

// Runs on the exiting worker, so the current thread identifies the resource and the id is not
// needed. Only tensors are released; the map entry stays, which avoids changing the map while
// other workers read it.
int OBRATaskQueueWithResourceMgr::OnThreadExit(pthread_t /*id*/) {
  OBRARTResourceMgr* manager = context_ != nullptr ? context_->rt_resource_mgr().get() : nullptr;
  return manager != nullptr ? manager->ClearResource4CurThread() : 5;
}

}  // namespace obra
