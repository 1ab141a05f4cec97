/*
 * Multiplies each channel by its own factor and adds an optional offset, into a second tensor or
 * in place. Both entry points pass their tensor list through to Run, which checks it against the
 * loaded arrays before making one kernel call per plane.
 */
#include "nn/neon/obrascale_neon.h"

#include "nn/neon/obra_neon_layer_util.h"
#include "nn/neon/obraconv_neon_kernels.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRAScaleNEON";

}  // namespace

int OBRAScaleNEON::Run(const OBRATensorList& tensors, const OBRABuff& in, OBRABuff& out) const {
  // Must come before the loop, which indexes the arrays by channel with no bounds test of its own.
  const int ret = CheckTensor(tensors);
  if (ret != 0) return ret;
  const OBRAConvNeonKernels& k = OBRAActiveConvNeonKernels();
  const float* scale = scale_.get();
  const float* bias = scale_bias_ ? bias_.get() : nullptr;
  ForEachPlane(in, out, [&k, scale, bias](const float* x, float* y, int64_t count, int32_t c) {
    // The bias goes as a pointer so that null can mean "no bias".
    k.scale(x, y, count, scale[c], bias != nullptr ? bias + c : nullptr);
  });
  return 0;
}

int OBRAScaleNEON::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                           const OBRATensorList& inputs, const OBRATensorList& outputs) {
  return ForwardSameShape(
      *this, kTag, resource, shape_only, inputs, outputs,
      [this, &inputs](const OBRABuff& in, OBRABuff& out) { return Run(inputs, in, out); });
}

int OBRAScaleNEON::ForwardInplace(const std::shared_ptr<OBRARTResource>& resource,
                                  bool shape_only, const OBRATensorList& tensors) {
  return ForwardSameShapeInplace(
      *this, kTag, resource, shape_only, tensors,
      [this, &tensors](const OBRABuff& in, OBRABuff& out) { return Run(tensors, in, out); });
}

std::shared_ptr<OBRALayer> create_OBRAScaleNEON() { return std::make_shared<OBRAScaleNEON>(); }

}  // namespace obra
