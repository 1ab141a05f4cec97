// The engine that runs a net from the context's pool, and engine creation.
#include <exception>

#include "nn/runtime/obracontext.h"
#include "nn/runtime/obraengine.h"
#include "nn/runtime/obralayerreg.h"
#include "nn/runtime/obralog.h"
#include "nn/runtime/obranet.h"
#include "nn/runtime/obranetpool.h"
#include "nn/runtime/obrartresourcemgr.h"
#include "nn/runtime/obrataskqueuewithresourcemgr.h"

namespace obra {

namespace {
constexpr const char* kTag = "OBRAModelEngine";
constexpr const char* kEngineTag = "OBRAEngine";
constexpr const char* kMaxParallelKey = "OBRA_RESOURCE_EXPEND_MAX_PARALLEL_TASK_CNT";
}  // namespace

OBRAModelEngineImpl::OBRAModelEngineImpl(OBRAContext* context) : OBRAModelEngine(context) {}

// The net goes back to the pool before the engine drops its own reference. If the manager or its
// pool is gone, only the reference is dropped.
OBRAModelEngineImpl::~OBRAModelEngineImpl() {
  if (net_ == nullptr) return;
  const auto& manager = context()->rt_resource_mgr();
  if (manager != nullptr && manager->net_pool() != nullptr) manager->net_pool()->FreeNet(net_);
  net_.reset();
}

// The base class goes first because the running mode is then read from param_. A mode without any
// creator is refused before the pool is asked for a net.
int OBRAModelEngineImpl::Initialize(const OBRAModelEngineParam_* param) {
  int ret = OBRAModelEngine::Initialize(param);
  if (ret != 0) return ret;
  if (OBRALayerRegistry::ShareRegistry()->GetLayerCreatorMap(param_.running_mode).empty()) {
    OBRA_LOGE(kTag, "layer_creator_map is empty");
    return OBRAERRORCODE_NOT_SUPPORTED;
  }
  const auto& manager = context()->rt_resource_mgr();
  if (manager == nullptr || manager->net_pool() == nullptr) {
    OBRA_LOGE(kTag, "load net from net pool failed");
    return OBRAERRORCODE_NOT_INITED;
  }
  ret = manager->net_pool()->GetNet(this, net_);
  if (ret != 0) OBRA_LOGE(kTag, "load net from net pool failed");
  // Kept apart from net_, which may be set even though loading failed; RunTask needs both, while
  // the destructor looks at net_ alone.
  net_ready_ = ret == 0;
  return ret;
}

// The common gate for frame, shape and clear tasks, so each of them is refused alike on an engine
// that did not load.
int OBRAModelEngineImpl::RunTask(const std::shared_ptr<OBRATask>& task) {
  // An engine whose load failed has no net (or a net that never loaded).
  if (net_ == nullptr || !net_ready_ || context()->task_queue() == nullptr) {
    OBRA_LOGE(kTag, "engine without a net");
    return OBRAERRORCODE_INVALID_PARAM;
  }
  return context()->task_queue()->RunTaskSync(task);
}

int OBRAModelEngineImpl::DoProcess(void* const* inputs, void* const* outputs) {
  return DoProcess(inputs, outputs, false);
}

// A null array is accepted only when the engine has no names on that side; the range copied below
// is then empty.
int OBRAModelEngineImpl::DoProcess(void* const* inputs, void* const* outputs, bool /*unused*/) {
  if ((inputs == nullptr && !param_.input_names.empty()) ||
      (outputs == nullptr && !param_.output_names.empty())) {
    OBRA_LOGE(kTag, "null buffer array");
    return OBRAERRORCODE_INVALID_PARAM;
  }
  // One task object is kept and refilled for each frame, which spares an allocation per call.
  // Calls on the same engine must therefore not overlap.
  if (frame_task_ == nullptr) frame_task_ = std::make_shared<OBRANetTask>(this);
  OBRANetTask& task = *frame_task_;
  task.inputs.assign(inputs, inputs + param_.input_names.size());
  task.outputs.assign(outputs, outputs + param_.output_names.size());
  const int ret = RunTask(frame_task_);
  // Data not ready is passed to the caller without an error line, unlike the other non-zero codes.
  if (ret != 0 && ret != OBRAERRORCODE_DATA_NOT_READY) {
    OBRA_LOGE(kTag, "run task failed, ret code:%d", ret);
  }
  return ret;
}

// Uses a fresh shape-only task, so the buffer pointers held in frame_task_ stay untouched.
int OBRAModelEngineImpl::GetBlobDimension(const std::string& name, OBRABlobDimension_& dim) {
  auto task = std::make_shared<OBRANetTask>(this);
  task->shape_only = true;
  const int ret = RunTask(task);
  if (ret != 0) {
    OBRA_LOGE(kTag, "run task failed, ret code:%d", ret);
    return ret;
  }
  // Names and dimensions are paired by position; the double bound covers a run that reported fewer
  // dimensions than there are names.
  for (size_t i = 0; i < param_.output_names.size() && i < task->output_dims.size(); ++i) {
    if (param_.output_names[i] == name) {
      dim = task->output_dims[i];
      return OBRAERRORCODE_SUCCESS;
    }
  }
  return OBRAERRORCODE_SUCCESS;
}

int OBRAModelEngineImpl::ClearCalcCache() {
  const int ret = RunTask(std::make_shared<OBRANetClearTask>(this));
  if (ret != 0) OBRA_LOGE(kTag, "run the net clear task failed, ret:%d", ret);
  return ret;
}

// Learns the limit from a shape-only run. A reported 3 gives available with count 3, 0 gives
// unavailable, and -1 gives available with count -1. Without the key the answer is also available
// with -1. A failed run sets count to -1 too, so the count alone does not tell success from
// failure.
int OBRAModelEngineImpl::IsAvailable(bool& available, int32_t& count) {
  auto task = std::make_shared<OBRANetTask>(this);
  task->shape_only = true;
  const int ret = RunTask(task);
  if (ret != 0) {
    OBRA_LOGE(kTag, "run task failed, ret code:%d", ret);
    available = false;
    count = -1;
    return ret;
  }
  if (task->expend.isObject() && task->expend.isMember(kMaxParallelKey)) {
    count = task->expend[kMaxParallelKey].asInt();
    available = count >= 1 || count == -1;
  } else {
    count = -1;
    available = true;
  }
  return OBRAERRORCODE_SUCCESS;
}

// Calls the layer directly on the calling thread instead of going through the task queue, and
// returns the layer's own code.
int OBRAModelEngineImpl::Config(const std::string& layer_name, const std::string& text) {
  if (net_ == nullptr) {
    OBRA_LOGE(kTag, "_obra_net is null:%d", 0);
    return OBRAERRORCODE_INVALID_PARAM;
  }
  std::shared_ptr<OBRALayer> layer;
  const int ret = net_->GetLayer(layer_name, layer);
  if (ret != 0 || layer == nullptr) {
    OBRA_LOGE(kTag, "layer not found:%d,%s", ret, layer_name.c_str());
    return OBRAERRORCODE_INVALID_PARAM;
  }
  return layer->Config(text);
}

// On success the caller owns the engine and releases it with DestroyOBRAEngine. If Initialize
// returns an error, the engine still stays in the output and must be destroyed as well; only an
// exception deletes it here and leaves null.
int CreateOBRAModelEngine(OBRAContext* context, const OBRAModelEngineParam_* param,
                          OBRAEngine** out) {
  if (out == nullptr || context == nullptr || param == nullptr) {
    OBRA_LOGE(kEngineTag, "create engine with a null context, param or output");
    return OBRAERRORCODE_INVALID_PARAM;
  }
  // Success with a null engine: callers must test the pointer as well as the code.
  if (param->running_mode == 11) {
    *out = nullptr;
    return OBRAERRORCODE_SUCCESS;
  }
  if (param->running_mode == OBRARUNNINGMODE_TRT) {
    OBRA_LOGE(kEngineTag, "OBRARUNNINGMODE_TRT not support");
    return OBRAERRORCODE_INVALID_PARAM;
  }
  *out = nullptr;
  try {
    // The pointer is published before Initialize runs so that the handler can delete it. If
    // construction itself throws, the output is still null and the delete does nothing.
    auto* engine = new OBRAModelEngineImpl(context);
    *out = engine;
    return engine->Initialize(param);
  } catch (const std::exception& e) {
    OBRA_LOGE(kEngineTag, "create engine failed: %s", e.what());
    delete *out;
    *out = nullptr;
    return OBRAERRORCODE_INTERNAL;
  }
}

int DestroyOBRAEngine(OBRAEngine* engine) {
  if (engine == nullptr) {
    OBRA_LOGE(kEngineTag, "try to destroy a null engine");
    return OBRAERRORCODE_INVALID_PARAM;
  }
  // For an engine made above, this runs the destructor that hands its net back to the pool.
  delete engine;
  return OBRAERRORCODE_SUCCESS;
}

}  // namespace obra
