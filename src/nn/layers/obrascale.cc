/*
 * Multiplies each channel by its own factor and adds an optional offset. A parameter loader must
 * first set the channel count and the bias flag, since LoadBin takes the number and size of its
 * reads from them. Both forward methods go through CheckAndApply, so no element is computed until
 * the loaded arrays are known to match the tensor.
 */
#include "nn/layers/obrascale.h"

#include <json/json.h>

#include <cmath>
#include <cstdlib>

#include "nn/layers/obra_layer_util.h"
#include "nn/runtime/obralog.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRAScale";

int CheckCount(const OBRAScale& layer) {
  if (!CheckWeightCount(kTag, layer, layer.input_channel_cnt_)) return 8;
  return 0;
}

}  // namespace

int OBRAScale::LoadParamJson(const Json::Value& layer, bool inner_layer) {
  const int ret = OBRALayer::LoadParamJson(layer, inner_layer);
  if (ret != 0) return ret;
  int32_t bias = 0;
  if (!ReadParamInt(layer, "input_channel_cnt", input_channel_cnt_) ||
      !ReadParamInt(layer, "scale_bias", bias)) {
    return 8;
  }
  // Any value other than 1 leaves the bias off, matching the exact comparison in the token loader.
  scale_bias_ = bias == 1;
  return CheckCount(*this);
}

int OBRAScale::LoadParam(OBRATokenList& tokens, bool inner_layer) {
  const int ret = OBRALayer::LoadParam(tokens, inner_layer);
  if (ret != 0) return ret;
  if (tokens.size() < 2) {
    OBRA_LOGE(kTag, "layer:%s has %zu of its 2 values", name_.c_str(), tokens.size());
    return 8;
  }
  input_channel_cnt_ = std::atoi(tokens[0].c_str());
  scale_bias_ = tokens[1] == "1";
  // Only the two tokens used here are removed; later ones stay in the list for the caller.
  tokens.erase(tokens.begin(), tokens.begin() + 2);
  return CheckCount(*this);
}

int OBRAScale::LoadBin(std::istream& in) {
  if (CheckCount(*this) != 0) return 8;
  const auto count = static_cast<size_t>(input_channel_cnt_);
  // Both arrays are filled as locals and stored in the members only after the last read succeeds.
  // A short file therefore leaves the earlier values in place, never a new scale beside an old
  // bias.
  std::shared_ptr<float[]> scale(new float[count]());
  int ret = ReadWeights(in, scale.get(), count);
  if (ret != 0) return ret;
  std::shared_ptr<float[]> bias;
  if (scale_bias_) {
    bias.reset(new float[count]());
    ret = ReadWeights(in, bias.get(), count);
    if (ret != 0) return ret;
  }
  scale_ = std::move(scale);
  // Without a bias this stores null, which also drops an array left from an earlier load.
  bias_ = std::move(bias);
  return 0;
}

int OBRAScale::CheckTensor(const OBRATensorList& tensors) const {
  // The second test catches a bias flag that was switched on after the arrays were loaded without
  // one.
  if (!scale_ || (scale_bias_ && !bias_)) {
    OBRA_LOGE(kTag, "layer:%s has no scale values loaded", name_.c_str());
    return 6;
  }
  const int32_t channels = tensors.empty() || !tensors[0] ? -1 : tensors[0]->c();
  // The counts must be equal because Apply indexes both arrays by channel with no check. A missing
  // tensor counts as -1 channels and is refused as a mismatch.
  if (channels != input_channel_cnt_) {
    OBRA_LOGE(kTag, "layer:%s has %d channels of values for a %d-channel tensor", name_.c_str(),
              input_channel_cnt_, channels);
    return 2;
  }
  return 0;
}

void OBRAScale::Apply(const OBRABuff& in, OBRABuff& out) const {
  const float* scale = scale_.get();
  const float* bias = scale_bias_ ? bias_.get() : nullptr;
  MapElements(in, out, [scale, bias](float x, int32_t c) {
    // With scale 3 and bias 1, x = 2 gives 7. The multiply and add round once, at the end.
    return fmaf(x, scale[c], bias != nullptr ? bias[c] : 0.f);
  });
}

int OBRAScale::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                       const OBRATensorList& inputs, const OBRATensorList& outputs) {
  // The lambda captures the tensor list because the channel check works on tensors, while the
  // helper hands over only buffers.
  return ForwardSameShape(*this, kTag, resource, shape_only, inputs, outputs,
                          [&](const OBRABuff& in, OBRABuff& out) { return CheckAndApply(inputs, in, out); });
}

int OBRAScale::ForwardInplace(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                              const OBRATensorList& tensors) {
  return ForwardSameShapeInplace(
      *this, kTag, resource, shape_only, tensors,
      [&](const OBRABuff& in, OBRABuff& out) { return CheckAndApply(tensors, in, out); });
}

int OBRAScale::CheckAndApply(const OBRATensorList& tensors, const OBRABuff& in, OBRABuff& out) const {
  const int ret = CheckTensor(tensors);
  if (ret == 0) Apply(in, out);
  return ret;
}

std::shared_ptr<OBRALayer> create_OBRAScale() { return std::make_shared<OBRAScale>(); }

}  // namespace obra
