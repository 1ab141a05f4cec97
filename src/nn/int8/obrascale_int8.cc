/*
 * Keeps two forms of a per-channel scale layer's weights, float32 for computing and int8/int32
 * beside it. LoadBin fills both whichever one the record holds, deriving the other through the
 * weight scale and, for a bias, the input scale. The two forward entries compute nothing
 * themselves: they pass the base class's float pass as a callback to a shared wrapper. Weights
 * must therefore be loaded before a computing pass.
 */
#include "nn/int8/obrascale_int8.h"

#include "nn/int8/obraquantize.h"
#include "nn/layers/obra_layer_util.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRAScaleINT8";

}  // namespace

int OBRAScaleINT8::LoadBin(std::istream& in) {
  // Checked before the cast to size_t, where a negative count would turn into a huge allocation.
  if (!CheckWeightCount(kTag, *this, input_channel_cnt_)) return 8;
  const auto count = static_cast<size_t>(input_channel_cnt_);
  float s_w = 0.f;
  int ret = LayerWeightScale(kTag, *this, 0, s_w);
  if (ret != 0) return ret;
  float s_in = 0.f;
  if (scale_bias_) {
    ret = LayerInputScale(kTag, *this, s_in);
    if (ret != 0) return ret;
  }
  std::shared_ptr<int8_t[]> factors_q(new int8_t[count]());
  std::shared_ptr<int32_t[]> bias_q;
  // Stays null without a bias, and so does bias_int32_, so test scale_bias_ before indexing
  // either.
  if (scale_bias_) bias_q.reset(new int32_t[count]());
  if (quantized_weights_) {
    ret = ReadInt8Weights(kTag, *this, in, factors_q.get(), input_channel_cnt_);
    if (ret == 0 && scale_bias_) {
      ret = ReadInt32Weights(kTag, *this, in, bias_q.get(), input_channel_cnt_);
    }
    if (ret != 0) return ret;
    // The forward pass computes in float32: give it the parameters the int8
    // record stands for.
    std::shared_ptr<float[]> factors(new float[count]());
    std::shared_ptr<float[]> bias;
    if (scale_bias_) bias.reset(new float[count]());
    for (size_t i = 0; i < count; ++i) {
      // With s_w = 64 a stored 32 becomes 0.5; with s_in = 2 as well, a stored bias of 256 becomes
      // 256 / 128 = 2.
      factors[i] = static_cast<float>(factors_q[i]) / s_w;
      if (scale_bias_) bias[i] = static_cast<float>(bias_q[i]) / (s_w * s_in);
    }
    scale_ = std::move(factors);
    bias_ = std::move(bias);
  } else {
    ret = OBRAScale::LoadBin(in);
    if (ret != 0) return ret;
    for (size_t i = 0; i < count; ++i) {
      factors_q[i] = float2int8(s_w * scale_[i]);
      if (scale_bias_) bias_q[i] = float2int32(s_w * bias_[i] * s_in);
    }
  }
  // The int8 members change only here, so a failing return above leaves them as they were.
  scale_int8_ = std::move(factors_q);
  bias_int32_ = std::move(bias_q);
  return 0;
}

int OBRAScaleINT8::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                           const OBRATensorList& inputs, const OBRATensorList& outputs) {
  return ForwardWrapped(*this, kTag, resource, shape_only, inputs, outputs,
                        [&](const OBRATensorList& in, const OBRATensorList& out) {
                          // The qualified name bypasses virtual dispatch, which would come
                          // straight back to this override. The pass must use the wrapper's lists,
                          // not the captured inputs and outputs.
                          return OBRAScale::Forward(resource, shape_only, in, out);
                        });
}

int OBRAScaleINT8::ForwardInplace(const std::shared_ptr<OBRARTResource>& resource,
                                  bool shape_only, const OBRATensorList& tensors) {
  return ForwardInplaceWrapped(*this, kTag, resource, shape_only, tensors,
                               [&](const OBRATensorList& blobs) {
                                 return OBRAScale::ForwardInplace(resource, shape_only, blobs);
                               });
}

std::shared_ptr<OBRALayer> create_OBRAScaleINT8() {
  auto layer = std::make_shared<OBRAScaleINT8>();
  layer->is_int8_layer_ = true;
  return layer;
}

}  // namespace obra
