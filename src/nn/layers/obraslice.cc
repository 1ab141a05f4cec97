/*
 * Selects a contiguous run of channels, given by a start and an end that may count from the back.
 * The loaders store both numbers as given; they are resolved against the input's channel count
 * only when GetOutputblobDimension sizes the output.
 */
#include "nn/layers/obraslice.h"

#include <json/json.h>

#include "nn/layers/obra_copy_frame.h"
#include "nn/layers/obra_layer_util.h"
#include "nn/runtime/obralog.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRASlice";

}  // namespace

int OBRASlice::LoadParamJson(const Json::Value& layer, bool inner_layer) {
  const int ret = OBRALayer::LoadParamJson(layer, inner_layer);
  if (ret != 0) return ret;
  if (!ReadParamInt(layer, "start", start_) || !ReadParamInt(layer, "end", end_)) return 8;
  return 0;
}

int OBRASlice::LoadParam(OBRATokenList& tokens, bool inner_layer) {
  const int ret = OBRALayer::LoadParam(tokens, inner_layer);
  if (ret != 0) return ret;
  return ReadTwoIntTokens(kTag, tokens, start_, end_);
}

int OBRASlice::GetOutputblobDimension(int32_t index, OBRABlobDimension_& dim,
                                      const OBRATensorList& inputs) {
  if (index != 0) {
    OBRA_LOGE(kTag, "the output_idx is %d", index);
    return -1;
  }
  if (inputs.empty() || !inputs[0]) return 8;
  const OBRATensor& in = *inputs[0];
  // An end of 0 or less counts back from the channel count, so 0 means up to the last channel.
  // With 8 channels, start 2 and end 0 give 6 channels; start -3 and end -1 give channels 5 and 6.
  const int64_t e = end_ >= 1 ? end_ : int64_t{in.c()} + end_;
  const int64_t s = start_ >= 0 ? start_ : int64_t{in.c()} + start_;
  // Passing guarantees 0 <= s <= e <= C, so the cast below cannot overflow. Equal bounds are
  // accepted and give zero channels.
  if (s < 0 || e > in.c() || e < s) {
    OBRA_LOGE(kTag, "layer:%s slice [%d,%d) outside %d channels", name_.c_str(), start_, end_,
              in.c());
    return 2;
  }
  dim.n = in.n();
  dim.c = static_cast<int32_t>(e - s);
  dim.h = in.h();
  dim.w = in.w();
  return 0;
}

int OBRASlice::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                       const OBRATensorList& inputs, const OBRATensorList& outputs) {
  return ForwardChannelRun(*this, kTag, resource, shape_only, inputs, outputs, start_);
}

std::shared_ptr<OBRALayer> create_OBRASlice() { return std::make_shared<OBRASlice>(); }

}  // namespace obra
