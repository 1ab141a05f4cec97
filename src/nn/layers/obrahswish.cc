/*
 * Supplies one scalar function to both element-wise helpers; the layer keeps no parameters of its
 * own.
 */
#include "nn/layers/obrahswish.h"

#include <cmath>

#include "nn/layers/obra_layer_util.h"
#include "nn/runtime/obralog.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRAHSwish";

// 1/6 rounded to single precision.
constexpr float kK6 = 0.16666667f;

// The clamped factor is 0 up to x = -3 and 6 from x = 3 on, where the result is about x itself; x
// = 1 gives 1/6 · 4, about 0.667. A NaN survives through the first factor, although the clamp
// alone would drop it. Regrouping the product may change the last bit.
inline float Apply(float x, int32_t /*c*/) { return (x * kK6) * fminf(fmaxf(x + 3.f, 0.f), 6.f); }

}  // namespace

// Nothing of its own to read: further values on the line are ignored.
int OBRAHSwish::LoadParamJson(const Json::Value& layer, bool inner_layer) {
  return OBRALayer::LoadParamJson(layer, inner_layer);
}

int OBRAHSwish::LoadParam(OBRATokenList& tokens, bool inner_layer) {
  return OBRALayer::LoadParam(tokens, inner_layer);
}

int OBRAHSwish::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                        const OBRATensorList& inputs, const OBRATensorList& outputs) {
  return ForwardElements(*this, kTag, resource, shape_only, inputs, outputs, Apply);
}

int OBRAHSwish::ForwardInplace(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                               const OBRATensorList& tensors) {
  return ForwardElementsInplace(*this, kTag, resource, shape_only, tensors, Apply);
}

std::shared_ptr<OBRALayer> create_OBRAHSwish() { return std::make_shared<OBRAHSwish>(); }

}  // namespace obra
