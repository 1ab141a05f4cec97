/*
 * Creates the runtime resources, finds the one that belongs to the calling thread and releases
 * them. Worker threads find theirs under their own thread identifier; in direct mode a thread
 * without an entry falls back to the one shared resource. Initialize makes the net pool,
 * GenerateRTResource4ThreadList fills the map, and ClearAllResource empties both, after which
 * lookups fail until resources are generated again.
 */
#include "nn/runtime/obrartresourcemgr.h"

#include "nn/runtime/obranetpool.h"

#include "nn/runtime/obralog.h"
#include "nn/runtime/obrartresource.h"
#include "nn/runtime/obrautils.h"

namespace obra {

namespace {
constexpr const char* kTag = "obra.OBRARTResourceMgr";
}  // namespace

OBRARTResourceMgr::OBRARTResourceMgr(OBRAContext* context)
    : allocator_(std::make_shared<OBRAMem>()), context_(context) {}

OBRARTResourceMgr::~OBRARTResourceMgr() = default;

int OBRARTResourceMgr::Initialize(const OBRAInitParam_* /*initParam*/) {
  // A repeated call keeps the existing pool together with its idle nets.
  if (net_pool_ == nullptr) net_pool_ = std::make_shared<OBRANetPool>();
  return 0;
}

int OBRARTResourceMgr::Uninitialize() { return ClearAllResource(); }

// A resource whose pool failed is stored all the same and the remaining threads still get theirs;
// the result is then -1. Tasks on such a resource are stopped later by ConfigRunningEnv.
int OBRARTResourceMgr::GenerateRTResource4ThreadList(const std::vector<pthread_t>& threads) {
  int result = 0;
  auto store = [&](const std::string& key) {
    std::shared_ptr<OBRARTResource> resource = CreateRTResource();
    if (resource->thread_pool() == nullptr) {
      OBRA_LOGE(kTag, "create the acc thread pool failed for:%s", key.c_str());
      result = -1;
    }
    resources_[key] = std::move(resource);
  };
  if (threads.empty()) {
    direct_mode_ = true;
    store(kDirectModeKey);
    return result;
  }
  for (pthread_t thread : threads) store(ConvertThreadID2String(thread));
  return result;
}

// shared_from_this needs the manager to be owned by a shared_ptr already, as the factory below
// ensures. The resource keeps only a weak pointer back, so the two do not hold each other alive.
std::shared_ptr<OBRARTResource> OBRARTResourceMgr::CreateRTResource() {
  return std::make_shared<OBRARTResource>(shared_from_this());
}

// Prefers the thread's own entry, then the direct-mode key. An empty string means neither applies,
// and ClearResource4CurThread turns that into an error.
std::string OBRARTResourceMgr::Key4CurThread() const {
  std::string key = ConvertThreadID2String(pthread_self());
  if (resources_.count(key) != 0) return key;
  if (direct_mode_) return kDirectModeKey;
  return std::string();
}

int OBRARTResourceMgr::GetResource4CurThread(std::shared_ptr<OBRARTResource>& out) {
  // Runs once per inference: look the thread up by keys made once, so the
  // per-frame path allocates nothing.
  thread_local const std::string self_key = ConvertThreadID2String(pthread_self());
  static const std::string& direct_key = *new std::string(kDirectModeKey);  // never destroyed
  auto it = resources_.find(self_key);
  if (it == resources_.end() && direct_mode_) it = resources_.find(direct_key);
  if (it == resources_.end()) {
    OBRA_LOGE(kTag, "the rt resource is not exist!");
    return -1;
  }
  if (direct_mode_) {
    const pthread_t self = pthread_self();
    // The exchange swaps in this thread and yields the previous one in a single step. A change of
    // thread is only logged; the resource is still handed out.
    const pthread_t last = last_direct_thread_.exchange(self);
    if (last != 0 && !pthread_equal(last, self)) {
      OBRA_LOGI(kTag, "Warnning: this rt resource has been used by thread: %s last time, this thread is %s",
                ConvertThreadID2String(last).c_str(), ConvertThreadID2String(self).c_str());
    }
  }
  out = it->second;
  return 0;
}

int OBRARTResourceMgr::ClearResource4CurThread() {
  const std::string key = Key4CurThread();
  auto it = key.empty() ? resources_.end() : resources_.find(key);
  if (it == resources_.end()) {
    OBRA_LOGE(kTag, "thread key error!");
    return -1;
  }
  return it->second->Clear();
}

// Call it after the workers are joined, since they look up this map without a lock. The direct
// resource is cleared explicitly because no worker exit does it, and a caller may still hold a
// pointer that keeps it alive after the map is emptied. The net pool object itself stays usable.
int OBRARTResourceMgr::ClearAllResource() {
  if (net_pool_ != nullptr) net_pool_->ClearAll();
  auto direct = resources_.find(kDirectModeKey);
  if (direct != resources_.end()) direct->second->Clear();
  resources_.clear();
  last_direct_thread_.store(0);
  direct_mode_ = false;
  return 0;
}

std::shared_ptr<OBRARTResourceMgr> CreateOBRARTResourceMgr(OBRAContext* context) {
  return std::make_shared<OBRARTResourceMgr>(context);
}

// Callers must check for null; the variants below all forward here and share that result.
std::shared_ptr<OBRARTResourceMgr> CreateOBRARTResourceMgrDevice(OBRAContext* /*context*/) {
  return nullptr;
}
std::shared_ptr<OBRARTResourceMgr> CreateOBRARTResourceMgrD3D(OBRAContext* context) {
  return CreateOBRARTResourceMgrDevice(context);
}
std::shared_ptr<OBRARTResourceMgr> CreateOBRARTResourceMgrCuda(OBRAContext* context) {
  return CreateOBRARTResourceMgrDevice(context);
}
std::shared_ptr<OBRARTResourceMgr> CreateOBRARTResourceMgrMetal(OBRAContext* context) {
  return CreateOBRARTResourceMgrDevice(context);
}
std::shared_ptr<OBRARTResourceMgr> CreateOBRARTResourceMgrOpenCL(OBRAContext* context) {
  return CreateOBRARTResourceMgrDevice(context);
}
std::shared_ptr<OBRARTResourceMgr> CreateOBRARTResourceMgrOpenGL(OBRAContext* context) {
  return CreateOBRARTResourceMgrDevice(context);
}

}  // namespace obra
