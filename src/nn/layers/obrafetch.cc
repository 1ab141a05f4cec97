/*
 * Selects a run of whole channels: GetOutputblobDimension turns start_ and fetch_cnt_ into a
 * checked output shape, and Forward passes start_ to ForwardChannelRun, which does the run.
 */
#include "nn/layers/obrafetch.h"

#include <json/json.h>

#include "nn/layers/obra_copy_frame.h"
#include "nn/layers/obra_layer_util.h"
#include "nn/runtime/obralog.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRAFetch";

}  // namespace

int OBRAFetch::LoadParamJson(const Json::Value& layer, bool inner_layer) {
  const int ret = OBRALayer::LoadParamJson(layer, inner_layer);
  if (ret != 0) return ret;
  if (!ReadParamInt(layer, "start", start_) || !ReadParamInt(layer, "fetch_cnt", fetch_cnt_)) {
    return 8;
  }
  return 0;
}

int OBRAFetch::LoadParam(OBRATokenList& tokens, bool inner_layer) {
  const int ret = OBRALayer::LoadParam(tokens, inner_layer);
  if (ret != 0) return ret;
  return ReadTwoIntTokens(kTag, tokens, start_, fetch_cnt_);
}

int OBRAFetch::GetOutputblobDimension(int32_t /*index*/, OBRABlobDimension_& dim,
                                      const OBRATensorList& inputs) {
  if (inputs.empty() || !inputs[0]) return 8;
  const OBRATensor& in = *inputs[0];
  // Worked out in 64 bits so that start_ + k cannot overflow. With 10 channels and start_ 4, a
  // count of -1 gives k = 6. Other negative counts, or a start_ past the end with -1, make k
  // negative and are refused; start_ equal to the channel count with -1 passes with k = 0.
  const int64_t k = fetch_cnt_ == -1 ? int64_t{in.c()} - start_ : fetch_cnt_;
  if (start_ < 0 || k < 0 || start_ + k > in.c()) {
    OBRA_LOGE(kTag, "layer:%s fetch %d from %d outside %d channels", name_.c_str(), fetch_cnt_,
              start_, in.c());
    return 2;
  }
  dim.n = in.n();
  dim.c = static_cast<int32_t>(k);
  dim.h = in.h();
  dim.w = in.w();
  return 0;
}

int OBRAFetch::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                       const OBRATensorList& inputs, const OBRATensorList& outputs) {
  return ForwardChannelRun(*this, kTag, resource, shape_only, inputs, outputs, start_);
}

std::shared_ptr<OBRALayer> create_OBRAFetch() { return std::make_shared<OBRAFetch>(); }

}  // namespace obra
