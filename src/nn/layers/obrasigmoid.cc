/*
 * Applies the logistic function to tensors, either from inputs to outputs or in place. Both entry
 * points hand the same Apply function to shared element helpers, so the two modes compute the same
 * formula.
 */
#include "nn/layers/obrasigmoid.h"

#include <cmath>

#include "nn/layers/obra_layer_util.h"
#include "nn/runtime/obralog.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRASigmoid";

// Extreme inputs need no clamping: at x = -100 expf overflows to infinity and the quotient is 0,
// while at x = 100 the result rounds to 1.
inline float Apply(float x, int32_t /*c*/) { return 1.f / (expf(-x) + 1.f); }

}  // namespace

int OBRASigmoid::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                         const OBRATensorList& inputs, const OBRATensorList& outputs) {
  return ForwardElements(*this, kTag, resource, shape_only, inputs, outputs, Apply);
}

int OBRASigmoid::ForwardInplace(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                                const OBRATensorList& tensors) {
  return ForwardElementsInplace(*this, kTag, resource, shape_only, tensors, Apply);
}

std::shared_ptr<OBRALayer> create_OBRASigmoid() { return std::make_shared<OBRASigmoid>(); }

}  // namespace obra
