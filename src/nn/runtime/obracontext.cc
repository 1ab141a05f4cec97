/*
 * Ties together what engines share: a resource manager, a task queue whose workers use that
 * manager, the caller's init record and an optional usage-report session. Initialize builds the
 * manager first, then starts the queue through SetParalleTaskCount and opens the report session;
 * Uninitialize stops the queue before it shuts the manager down and frees the record. A non-null
 * rt_resource_mgr_ marks the context as initialized. The report settings are process-wide and
 * copied under a lock.
 */
#include "nn/runtime/obracontext.h"

#include <cstdlib>
#include <mutex>

#include "nn/report/telvo.h"
#include "nn/runtime/obradevinfo.h"
#include "nn/runtime/obrahandlemonitor.h"
#include "nn/runtime/obralog.h"
#include "nn/runtime/obrartresourcemgr.h"
#include "nn/runtime/obrataskqueuewithresourcemgr.h"

namespace obra {

namespace {

constexpr const char* kTag = "obra.OBRAContext";

std::mutex g_settings_lock;
// Never destroyed: engines may still report while the process exits.
OBRAReportSettings& g_settings = *new OBRAReportSettings;  // guarded by g_settings_lock

}  // namespace

// A context reads these in SetReportSvrInfo, so a session that is already open keeps its old
// values until that is called again.
void SetOBRAReportSettings(const OBRAReportSettings& settings) {
  std::lock_guard<std::mutex> guard(g_settings_lock);
  g_settings = settings;
}

// Returns a copy, so the caller can go on using it after the lock is released.
OBRAReportSettings GetOBRAReportSettings() {
  std::lock_guard<std::mutex> guard(g_settings_lock);
  return g_settings;
}

// Registers the address at once, before Initialize, so MORVIK_OBRAUninitialize can recognise the
// handle.
OBRAContext::OBRAContext() { RegistHandle(OBRAHANDLETYPE_CONTEXT, this); }

// Leaves init_param_ alone: the record is freed by Uninitialize, and until then it may still
// belong to the caller.
OBRAContext::~OBRAContext() {
  if (telvo_.report_handle != nullptr) {
    MORVIK_TelvoUninit(telvo_.report_handle);
    telvo_.report_handle = nullptr;
  }
  UnRegistHandle(OBRAHANDLETYPE_CONTEXT, this);
  // The queue's workers reach the manager: stop them first.
  if (task_queue_ != nullptr) task_queue_->Stop();
  task_queue_.reset();
  rt_resource_mgr_.reset();
}

void OBRAContext::set_rt_resource_mgr(std::shared_ptr<OBRARTResourceMgr> manager) {
  rt_resource_mgr_ = std::move(manager);
}

int OBRAContext::Initialize(OBRAInitParam_* param) {
  // The manager pointer is not reset by Uninitialize, so a context that got this far once cannot
  // be initialized again.
  if (rt_resource_mgr_ != nullptr) return OBRAERRORCODE_ALREADY_INITED;
  if (param == nullptr) {
    OBRA_LOGE(kTag, "initialize with a null init param");
    return OBRAERRORCODE_INVALID_PARAM;
  }
  if (param->device_type == 1 && !OBRADevInfo::IsSupportCuda()) {
    OBRA_LOGE(kTag, "initialize with cuda params, but cuda is not supported");
    return OBRAERRORCODE_NOT_SUPPORTED;
  }
  if (param->device_type == 2 && !OBRADevInfo::IsSupportOpenCL()) {
    OBRA_LOGE(kTag, "initialize with opencl params, but opencl is not supported");
    return OBRAERRORCODE_NOT_SUPPORTED;
  }
  // Set before the manager is created, since that receives this context. Each failure path below
  // clears it again, because the caller keeps the record unless Initialize succeeds.
  init_param_ = param;
  std::shared_ptr<OBRARTResourceMgr> manager;
  // The cast turns a negative type into a large number, which falls to the default. Types 1 and 2
  // have no case either, so they are refused even when the probes above pass.
  switch (static_cast<uint32_t>(param->device_type)) {
    case 0:
      manager = CreateOBRARTResourceMgr(this);
      break;
    case 3:
    case 4:
    case 5:
      manager = CreateOBRARTResourceMgrDevice(this);
      break;
    default:
      OBRA_LOGE(kTag, "unknown init type:%d", param->device_type);
      init_param_ = nullptr;
      return OBRAERRORCODE_NOT_SUPPORTED;
  }
  if (manager == nullptr) {
    OBRA_LOGE(kTag, "fatal error, _rt_resource_mgr is NULL");
    init_param_ = nullptr;
    return OBRAERRORCODE_INTERNAL;
  }
  int ret = manager->Initialize(param);
  if (ret != 0) {
    OBRA_LOGE(kTag, "init the obra_rt_resource failed, ret:%d", ret);
    init_param_ = nullptr;
    return ret;
  }
  // Stored only once the manager is ready, but before SetParalleTaskCount, which answers
  // OBRAERRORCODE_NOT_INITED without it.
  rt_resource_mgr_ = std::move(manager);
  OBRA_LOGI(kTag, "init obra context succ!!!!");
  ret = SetParalleTaskCount(param->parallel_task_count);
  if (ret != 0) {
    // The caller still owns the record when initialisation fails: drop the
    // pointer before Uninitialize would free it.
    init_param_ = nullptr;
    Uninitialize();
    return ret;
  }
  // The result is dropped on purpose of control flow: a report session that cannot be opened does
  // not make Initialize fail.
  SetReportSvrInfo("", "", "", "", "");
  return ret;
}

int OBRAContext::SetParalleTaskCount(int count) {
  OBRA_LOGI(kTag, "SetParalleTaskCount, cnt:%d", count);
  if (rt_resource_mgr_ == nullptr) return OBRAERRORCODE_NOT_INITED;
  if (task_queue_ == nullptr) task_queue_ = std::make_shared<OBRATaskQueueWithResourceMgr>(this);
  if (task_queue_->running()) {
    // Nothing to do if the count already matches. Counts below 1 all mean the same to a queue
    // without threads, so a request for -3 leaves it running.
    if (static_cast<int>(task_queue_->thread_cnt()) == count ||
        (count < 1 && task_queue_->thread_cnt() == 0)) {
      return OBRAERRORCODE_SUCCESS;
    }
    if (task_queue_->thread_cnt() > 0 && task_queue_->Stop() != 0) {
      OBRA_LOGE(kTag, "stop the current queue failed");
      return OBRAERRORCODE_INTERNAL;
    }
    // Resources are cleared after the workers have stopped, so none of them is still using one.
    // Leftovers are logged and do not prevent the restart.
    rt_resource_mgr_->ClearAllResource();
    if (!rt_resource_mgr_->check_resource_freed()) OBRA_LOGE(kTag, "exist resource not freed");
    task_queue_ = std::make_shared<OBRATaskQueueWithResourceMgr>(this);
  }
  return task_queue_->Start(count);
}

// Gives 0 both when there is no queue and when the queue has no threads of its own.
int OBRAContext::paralle_task_count() const {
  return task_queue_ != nullptr ? static_cast<int>(task_queue_->thread_cnt()) : 0;
}

bool OBRAContext::is_inited_for_running_mode(int32_t mode) const {
  // There is no queue before Initialize or after Uninitialize, so no mode counts as ready then.
  if (task_queue_ == nullptr) return false;
  switch (mode) {
    case 8:
    case 9:
      return device_type() == 1;
    case 5:
    case 6:
      return device_type() == 2;
    case 3:
    case 4:
      return device_type() == 3;
    case 12:
    case 13:
      return device_type() == 4;
    // Every mode not listed passes, so true does not prove that the mode exists or that the CPU
    // supports it.
    default:
      return true;
  }
}

int OBRAContext::SetReportSvrInfo(const std::string& url, const std::string& dc_table,
                                  const std::string& key, const std::string& appid,
                                  const std::string& uin) {
  // Closes the old session first. On each path that does not open a new one the handle stays null,
  // which is how the destructor knows there is nothing to close.
  if (telvo_.report_handle != nullptr) {
    MORVIK_TelvoUninit(telvo_.report_handle);
    telvo_.report_handle = nullptr;
  }
  // Works on a copy, so the settings lock is not held during MORVIK_TelvoInit and the c_str()
  // pointers passed to it stay valid for the call.
  const OBRAReportSettings settings = GetOBRAReportSettings();
  telvo_.appid = appid.empty() ? "000000" : appid;
  telvo_.uin = uin.empty() ? "000000" : uin;
  if (!settings.enabled) {
    OBRA_LOGI(kTag, "usage reports are switched off");
    return OBRAERRORCODE_SUCCESS;
  }
  // A non-empty argument wins over the setting; url and dc_table follow the same rule below.
  const std::string& report_key = key.empty() ? settings.key : key;
  if (report_key.empty()) {
    // No key is built in: until a host sets one there is nothing to send.
    OBRA_LOGI(kTag, "usage reports are off: no report key is set");
    return OBRAERRORCODE_SUCCESS;
  }
  const int ret = MORVIK_TelvoInit(url.empty() ? settings.url.c_str() : url.c_str(),
                                   dc_table.empty() ? settings.dc_table.c_str() : dc_table.c_str(),
                                   report_key.c_str(), &telvo_.report_handle);
  if (ret != 0) {
    OBRA_LOGE(kTag, "the telvo init failed, ret:%d", ret);
    telvo_.report_handle = nullptr;
    return OBRAERRORCODE_INTERNAL;
  }
  return OBRAERRORCODE_SUCCESS;
}

int OBRAContext::Uninitialize() {
  if (rt_resource_mgr_ == nullptr) {
    OBRA_LOGE(kTag, "the task queue is not initialized");
    return OBRAERRORCODE_NOT_INITED;
  }
  if (task_queue_ != nullptr) {
    OBRA_LOGI(kTag, "uninitialize obra taksqueue begin, the remain taskcnt is:%d",
              static_cast<int>(task_queue_->pending_count()));
    const int ret = task_queue_->Stop();
    if (ret != 0) {
      OBRA_LOGE(kTag, "stop the task queue failed, ret:%d", ret);
      // Returns with the queue, manager and record still in place, so a later call can start over.
      return ret;
    }
    task_queue_.reset();
  }
  OBRA_LOGI(kTag, "uninitialize obra resource_mgr begin");
  rt_resource_mgr_->Uninitialize();
  // The manager was initialized with this record, so it is shut down before the record is freed.
  if (init_param_ != nullptr) DestroyInitParam();
  OBRA_LOGI(kTag, "uninitialize obra resource_mgr end");
  return OBRAERRORCODE_SUCCESS;
}

void OBRAContext::DestroyInitParam() {
  if (init_param_ == nullptr) return;
  switch (init_param_->device_type) {
    case 0:
    case 2:
    case 3:
      std::free(init_param_->device_param);
      break;
    case 1:
      if (init_param_->device_param != nullptr) {
        // Here device_param is an array of pointers whose slot 1 has its own block. That block
        // goes first, because its address is read from the array.
        std::free(static_cast<void**>(init_param_->device_param)[1]);
        std::free(init_param_->device_param);
      }
      break;
    default:
      break;
  }
  // The record itself must come from malloc or calloc, as the one from MORVIK_OBRAGetInitParam4CPU
  // does.
  std::free(init_param_);
  init_param_ = nullptr;
}

// Depends on the CPU alone: NEON if present, else the plain CPU mode. AVX2 is not chosen by
// default.
int32_t GetDefaultRunningMode(const OBRAContext* /*context*/) {
  return OBRADevInfo::IsSupportNEON() ? OBRARUNNINGMODE_NEON : OBRARUNNINGMODE_CPU;
}

int32_t GetINT8DefaultRunningMode(const OBRAContext* /*context*/) {
  return OBRADevInfo::IsSupportNEON() ? OBRARUNNINGMODE_INT8_NEON : OBRARUNNINGMODE_INT8;
}

}  // namespace obra
