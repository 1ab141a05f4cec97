/*
 * Limits tensor values to the layer's min_ and max_. Both entry points bundle the active kernel
 * table with the current bounds in an Apply and pass it to a shared plane helper, one for separate
 * outputs and one for in-place tensors.
 */
#include "nn/neon/obraclip_neon.h"

#include "nn/neon/obra_neon_kernels.h"
#include "nn/neon/obra_neon_layer_util.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRAClipNEON";

struct Apply {
  const OBRANeonKernels& k;
  float lo;
  float hi;
  // The last argument goes unused because one pair of bounds serves all the data.
  void operator()(const float* in, float* out, int64_t count, int32_t /*c*/) const {
    k.clip(in, out, count, lo, hi);
  }
};

}  // namespace

int OBRAClipNEON::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                          const OBRATensorList& inputs, const OBRATensorList& outputs) {
  return ForwardPlanes(*this, kTag, resource, shape_only, inputs, outputs,
                       Apply{OBRAActiveNeonKernels(), min_, max_});
}

int OBRAClipNEON::ForwardInplace(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                                 const OBRATensorList& tensors) {
  return ForwardPlanesInplace(*this, kTag, resource, shape_only, tensors,
                              Apply{OBRAActiveNeonKernels(), min_, max_});
}

std::shared_ptr<OBRALayer> create_OBRAClipNEON() { return std::make_shared<OBRAClipNEON>(); }

}  // namespace obra
