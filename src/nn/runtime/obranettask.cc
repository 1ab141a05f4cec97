// The tasks an engine submits to its context's queue: one inference (or a
// shape-only pass) and the clearing of the net's carried state.
#include <vector>

#include "nn/runtime/obracontext.h"
#include "nn/runtime/obraengine.h"
#include "nn/runtime/obralog.h"
#include "nn/runtime/obranet.h"
#include "nn/runtime/obrartresource.h"
#include "nn/runtime/obratensor.h"

namespace obra {

namespace {

constexpr const char* kTag = "obra.OBRANetTask";

// One valid copy in whichever type slot is enough, so the scan stops at the first hit.
bool HoldsData(const OBRATensor& tensor) {
  for (int32_t type = 0; type < kOBRADataTypeSlots; ++type) {
    if (tensor.IsDataTypeValid(type)) return true;
  }
  return false;
}

// The data type the first reader of `blob` prefers; an input that no layer
// reads has no reader and keeps single precision.
int32_t PreferredInputType(const OBRANet& net, const std::string& blob) {
  // Kept per thread so that its storage is reused between inferences. The clear after reading
  // matters too: leftover shared pointers would keep the layers alive after the call.
  thread_local std::vector<std::shared_ptr<OBRALayer>> consumers;
  consumers.clear();
  net.GetConsumers(blob, -1, consumers);
  const int32_t type = consumers.empty() || consumers.front() == nullptr
                           ? OBRADATATYPE_FP32
                           : consumers.front()->perfer_input_data_type();
  consumers.clear();
  return type;
}

}  // namespace

// Fills the input tensors, then goes through the requested outputs by name and calls Forward for
// those that hold no data yet. The context must be the runtime resource, so the task belongs on a
// queue that passes one. A shape-only pass sets dimensions and calls Forward but reads no input
// buffer and writes no output buffer.
void OBRANetTask::Run(const std::shared_ptr<void>& context) {
  auto resource = std::static_pointer_cast<OBRARTResource>(context);
  const OBRAModelEngineParamInner& param = engine_->param();
  OBRANet& net = *engine_->net();
  int ret = 0;
  OBRATensorList* tensors = nullptr;
  ret = resource->GetTensorMap4Net(&net, &tensors);
  if (ret != 0 || tensors == nullptr) {
    OBRA_LOGE(kTag, "get tensor map for model:%s failed, ret:%d", param.model_path.c_str(), ret);
    // A zero code without a table still counts as a failure, so the caller does not see success.
    if (ret == 0) ret = OBRAERRORCODE_INTERNAL;
  } else {
    // Tensors outlive a run. An output still valid from the last inference would pass HoldsData
    // below, skip Forward and return the old result.
    for (auto& tensor : *tensors) {
      if (tensor != nullptr) tensor->Invalide();
    }
    const auto& blobs = net.blob_table();
    for (size_t i = 0; i < param.input_names.size() && ret == 0; ++i) {
      const std::string& name = param.input_names[i];
      auto found = blobs.find(name);
      if (found == blobs.end()) {
        OBRA_LOGE(kTag, "the input tensor %s is not exist", name.c_str());
        ret = OBRAERRORCODE_INVALID_PARAM;
        break;
      }
      auto& tensor = (*tensors)[static_cast<size_t>(found->second)];
      if (tensor == nullptr) tensor = std::make_shared<OBRATensor>();
      // input_dims and inputs run parallel to input_names: index i must mean the same input in all
      // three.
      const OBRABlobDimension_& dim = param.input_dims[i];
      tensor->SetDimension(dim.n, dim.w, dim.h, dim.c);
      if (shape_only) continue;
      ret = tensor->SyncFromCustomBuff(resource, PreferredInputType(net, name),
                                       param.input_data_type, inputs[i]);
      if (ret != 0) OBRA_LOGE(kTag, "sync from custom buff failed, ret:%d", ret);
    }
    if (ret == 0) {
      output_dims.resize(param.output_names.size());
      for (const std::string& name : param.output_names) {
        auto found = blobs.find(name);
        if (found == blobs.end()) {
          OBRA_LOGE(kTag, "the output tensor %s is not exist", name.c_str());
          ret = OBRAERRORCODE_INVALID_PARAM;
          break;
        }
        // A reference into the table, not a copy, so the null check after Forward sees a tensor
        // that Forward placed in this slot.
        auto& tensor = (*tensors)[static_cast<size_t>(found->second)];
        // With outputs a and b, if computing a has already filled b, b is copied out without a
        // second Forward.
        if (tensor == nullptr || !HoldsData(*tensor)) {
          ret = net.Forward(resource, shape_only, param.input_names, name, *tensors);
          if (ret != 0) {
            OBRA_LOGE(kTag, "forward the blob:%s failed, ret:%d", name.c_str(), ret);
            break;
          }
        }
        // The scan needs no bound because name comes from this same list.
        size_t slot = 0;
        while (param.output_names[slot] != name) ++slot;
        if (tensor == nullptr) {
          OBRA_LOGE(kTag, "forward the blob:%s failed, ret:%d", name.c_str(), 6);
          ret = OBRAERRORCODE_NO_DATA;
          break;
        }
        if (!shape_only) {
          ret = tensor->SyncToCustomBuff(resource, param.output_data_type, outputs[slot]);
          // Data that is not ready does not end the loop: the dimensions are still recorded and
          // the next output is tried. Other errors break out.
          if (ret == OBRAERRORCODE_DATA_NOT_READY) {
            OBRA_LOGE(kTag, "data unready:%s", name.c_str());
          } else if (ret != 0) {
            OBRA_LOGE(kTag, "SyncToCustomBuff:%s failed, ret:%d", name.c_str(), ret);
            break;
          }
        }
        output_dims[slot] = OBRABlobDimension_{tensor->n(), tensor->c(), tensor->h(), tensor->w()};
      }
    }
    if (ret != 0 && ret != OBRAERRORCODE_DATA_NOT_READY) OBRA_LOGW(kTag, "run model failed");
  }
  // Reached after failures as well. A recycling error is logged but leaves the task's result as it
  // was.
  resource->RecordResourceExpend(&expend);
  const int recycled = resource->RecycleResource(engine_);
  if (recycled != 0) OBRA_LOGE(kTag, "recycle resource failed, ret:%d", recycled);
  result = ret;
}

// Works on the net alone, so the context is ignored. It makes the same call as
// OBRANetPool::FreeNet does before a net goes idle, but the engine keeps its net.
void OBRANetClearTask::Run(const std::shared_ptr<void>& /*context*/) {
  result = engine_->net()->ClearCalcCache();
}

}  // namespace obra
