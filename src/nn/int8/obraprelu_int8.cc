/*
 * Loads PReLU slopes in either stored form and keeps them twice, as int8 and as float32. Forward
 * and ForwardInplace wrap the float32 base versions, so slopes_ has to be filled even when the
 * stream holds int8 weights.
 */
#include "nn/int8/obraprelu_int8.h"

#include "nn/int8/obraquantize.h"
#include "nn/layers/obra_layer_util.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRAPReLUINT8";

}  // namespace

int OBRAPReLUINT8::LoadBin(std::istream& in) {
  // Checked before num_slope_ is cast to size_t and used as an allocation size.
  if (!CheckWeightCount(kTag, *this, num_slope_)) return 8;
  const auto count = static_cast<size_t>(num_slope_);
  float s_w = 0.f;
  int ret = LayerWeightScale(kTag, *this, 0, s_w);
  if (ret != 0) return ret;
  std::shared_ptr<int8_t[]> slopes_q(new int8_t[count]());
  if (quantized_weights_) {
    ret = ReadInt8Weights(kTag, *this, in, slopes_q.get(), num_slope_);
    if (ret != 0) return ret;
    std::shared_ptr<float[]> slopes(new float[count]());
    // The scale multiplies when quantising, so it divides here: with s_w 100, a stored 25 becomes
    // 0.25.
    for (size_t i = 0; i < count; ++i) slopes[i] = static_cast<float>(slopes_q[i]) / s_w;
    slopes_ = std::move(slopes);
  } else {
    ret = OBRAPReLU::LoadBin(in);
    if (ret != 0) return ret;
    // The reverse step, 0.25 * 100 giving 25; slopes_ keeps the loaded floats without the
    // rounding.
    for (size_t i = 0; i < count; ++i) slopes_q[i] = float2int8(s_w * slopes_[i]);
  }
  // Assigned last, so a load that returns early leaves the previous slope_int8_ in place.
  slope_int8_ = std::move(slopes_q);
  return 0;
}

int OBRAPReLUINT8::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                           const OBRATensorList& inputs, const OBRATensorList& outputs) {
  return ForwardWrapped(*this, kTag, resource, shape_only, inputs, outputs,
                        [&](const OBRATensorList& in, const OBRATensorList& out) {
                          return OBRAPReLU::Forward(resource, shape_only, in, out);
                        });
}

int OBRAPReLUINT8::ForwardInplace(const std::shared_ptr<OBRARTResource>& resource,
                                  bool shape_only, const OBRATensorList& tensors) {
  // As in Forward, the base method is named explicitly inside the callback, because a virtual call
  // would come back here.
  return ForwardInplaceWrapped(*this, kTag, resource, shape_only, tensors,
                               [&](const OBRATensorList& blobs) {
                                 return OBRAPReLU::ForwardInplace(resource, shape_only, blobs);
                               });
}

std::shared_ptr<OBRALayer> create_OBRAPReLUINT8() {
  auto layer = std::make_shared<OBRAPReLUINT8>();
  layer->is_int8_layer_ = true;
  return layer;
}

}  // namespace obra
