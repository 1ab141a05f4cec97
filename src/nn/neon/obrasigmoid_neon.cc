/*
 * Applies the logistic function to each plane, into a second tensor or in place, by giving a
 * shared plane helper a small functor around the active kernel.
 */
#include "nn/neon/obrasigmoid_neon.h"

#include "nn/neon/obra_neon_kernels.h"
#include "nn/neon/obra_neon_layer_util.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRASigmoidNEON";

// Holds the kernel table by reference, so the active set is looked up once per call. The channel
// is ignored because the function has no per-channel parameter.
struct Apply {
  const OBRANeonKernels& k;
  void operator()(const float* in, float* out, int64_t count, int32_t /*c*/) const {
    k.sigmoid(in, out, count);
  }
};

}  // namespace

int OBRASigmoidNEON::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                             const OBRATensorList& inputs, const OBRATensorList& outputs) {
  return ForwardPlanes(*this, kTag, resource, shape_only, inputs, outputs,
                       Apply{OBRAActiveNeonKernels()});
}

int OBRASigmoidNEON::ForwardInplace(const std::shared_ptr<OBRARTResource>& resource,
                                    bool shape_only, const OBRATensorList& tensors) {
  return ForwardPlanesInplace(*this, kTag, resource, shape_only, tensors,
                              Apply{OBRAActiveNeonKernels()});
}

std::shared_ptr<OBRALayer> create_OBRASigmoidNEON() {
  return std::make_shared<OBRASigmoidNEON>();
}

}  // namespace obra
