/*
 * Applies a parametric rectifier to each plane, into a second tensor or in place. Both entry
 * points leave shaping and buffers to a shared helper and pass it a callback that ends in Run. Run
 * validates the slopes first and then makes one kernel call per plane, only reading the layer.
 */
#include "nn/neon/obraprelu_neon.h"

#include "nn/neon/obra_neon_kernels.h"
#include "nn/neon/obra_neon_layer_util.h"
#include "nn/runtime/obralog.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRAPReLUNEON";

// 6 without loaded slopes; 2 when the slopes cover neither one shared value
// nor every channel of `buffer`.
int CheckSlopes(const OBRAPReLU& layer, const OBRABuff& buffer) {
  if (!layer.slopes_) {
    OBRA_LOGE(kTag, "layer:%s has no slopes loaded", layer.name_.c_str());
    return 6;
  }
  // For 16 channels, 1 slope or 16 slopes pass and 8 are refused; more slopes than channels are
  // accepted and the surplus is not used.
  if (layer.num_slope_ > 1 && layer.num_slope_ < buffer.c()) {
    OBRA_LOGE(kTag, "layer:%s has %d slopes for %d channels", layer.name_.c_str(), layer.num_slope_,
              buffer.c());
    return 2;
  }
  return 0;
}

int Run(const OBRAPReLU& layer, const OBRABuff& in, OBRABuff& out) {
  const int ret = CheckSlopes(layer, out);
  if (ret != 0) return ret;
  const OBRANeonKernels& k = OBRAActiveNeonKernels();
  const float* slopes = layer.slopes_.get();
  const bool per_channel = layer.num_slope_ > 1;
  ForEachPlane(in, out,
               [&k, slopes, per_channel](const float* x, float* y, int64_t count, int32_t c) {
                 // The check in CheckSlopes keeps c inside the array when slopes are per channel;
                 // a single slope is read at index 0 for every plane.
                 k.prelu(x, y, count, slopes[per_channel ? c : 0]);
               });
  return 0;
}

}  // namespace

int OBRAPReLUNEON::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                           const OBRATensorList& inputs, const OBRATensorList& outputs) {
  return ForwardSameShape(
      *this, kTag, resource, shape_only, inputs, outputs,
      [this](const OBRABuff& in, OBRABuff& out) { return Run(*this, in, out); });
}

int OBRAPReLUNEON::ForwardInplace(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                                  const OBRATensorList& tensors) {
  return ForwardSameShapeInplace(
      *this, kTag, resource, shape_only, tensors,
      [this](const OBRABuff& in, OBRABuff& out) { return Run(*this, in, out); });
}

std::shared_ptr<OBRALayer> create_OBRAPReLUNEON() { return std::make_shared<OBRAPReLUNEON>(); }

}  // namespace obra
