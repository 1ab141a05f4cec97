/*
 * Holds the tensor tables and the intra-layer thread pool that a task uses while it runs. The pool
 * is made once in the constructor, and a failure there surfaces only when ConfigRunningEnv is
 * called before a task. Tables appear on first request and stay until Clear.
 */
#include "nn/runtime/obrartresource.h"

#include "nn/runtime/obracontext.h"
#include "nn/runtime/obralog.h"
#include "nn/runtime/obrartresourcemgr.h"

namespace obra {

namespace {

constexpr const char* kTag = "obra.OBRARTResource";

int AccThreadCount(const std::shared_ptr<OBRARTResourceMgr>& manager) {
  const OBRAContext* context = manager != nullptr ? manager->context() : nullptr;
  const OBRAInitParam_* param = context != nullptr ? context->init_param() : nullptr;
  // device_param is read as an int32_t, so whoever sets it must point it at one.
  if (param == nullptr || param->device_param == nullptr) return 1;
  return *static_cast<const int32_t*>(param->device_param);
}

}  // namespace

OBRARTResource::OBRARTResource(const std::shared_ptr<OBRARTResourceMgr>& manager)
    : manager_(manager) {
  const int count = AccThreadCount(manager);
  OBRA_LOGD(kTag, "the acc thread cnt is %d", count);
  thread_pool_ = CreateMultiThreadAcc(count);
}

OBRARTResource::~OBRARTResource() {
  if (thread_pool_ != nullptr) thread_pool_->Uninit();
}

// Map entries do not move, so the returned pointer stays valid while other nets are added, until
// Clear.
int OBRARTResource::GetTensorMap4Net(const OBRANet* net,
                                     std::vector<std::shared_ptr<OBRATensor>>** out) {
  *out = &tensors_[net];
  return 0;
}

int OBRARTResource::ConfigRunningEnv() {
  if (thread_pool_ == nullptr) return -1;
  return thread_pool_->ConfigEnv();
}

int OBRARTResource::RecycleResource(OBRAModelEngine* /*engine*/) { return 0; }

int OBRARTResource::Clear() {
  tensors_.clear();
  return 0;
}

int OBRARTResource::RecordResourceExpend(Json::Value* /*report*/) { return 0; }

}  // namespace obra
