/*
 * Passes one stateless scalar function to the element-wise helpers, so the separate-output and
 * in-place paths compute the same values.
 */
#include "nn/layers/obrahsigmoid.h"

#include <cmath>

#include "nn/layers/obra_layer_util.h"
#include "nn/runtime/obralog.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRAHSigmoid";

// 1/6 rounded to single precision.
constexpr float kK6 = 0.16666667f;

// Shifts, clamps to 0..6, then scales into 0..1: x = 1 gives 4 · 1/6, about 0.667, while -3 and
// below give 0 and 3 and above give 1. A NaN becomes 0, because fmaxf returns its other operand.
inline float Apply(float x, int32_t /*c*/) { return fminf(fmaxf(x + 3.f, 0.f), 6.f) * kK6; }

}  // namespace

// Nothing of its own to read: further values on the line are ignored.
int OBRAHSigmoid::LoadParamJson(const Json::Value& layer, bool inner_layer) {
  return OBRALayer::LoadParamJson(layer, inner_layer);
}

int OBRAHSigmoid::LoadParam(OBRATokenList& tokens, bool inner_layer) {
  return OBRALayer::LoadParam(tokens, inner_layer);
}

int OBRAHSigmoid::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                          const OBRATensorList& inputs, const OBRATensorList& outputs) {
  return ForwardElements(*this, kTag, resource, shape_only, inputs, outputs, Apply);
}

int OBRAHSigmoid::ForwardInplace(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                                 const OBRATensorList& tensors) {
  return ForwardElementsInplace(*this, kTag, resource, shape_only, tensors, Apply);
}

std::shared_ptr<OBRALayer> create_OBRAHSigmoid() { return std::make_shared<OBRAHSigmoid>(); }

}  // namespace obra
