/*
 * Applies tanhf to each element by handing Apply to the shared ForwardElements helpers, once for
 * separate outputs and once in place; the loaders add only a check on the number of values.
 */
#include "nn/layers/obratanh.h"

#include <cmath>

#include "nn/layers/obra_layer_util.h"
#include "nn/runtime/obralog.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRATanh";

inline float Apply(float x, int32_t /*c*/) { return tanhf(x); }

}  // namespace

int OBRATanh::LoadParamJson(const Json::Value& layer, bool inner_layer) {
  return OBRALayer::LoadParamJson(layer, inner_layer);
}

// The line carries three values that the function does not use.
int OBRATanh::LoadParam(OBRATokenList& tokens, bool inner_layer) {
  const int ret = OBRALayer::LoadParam(tokens, inner_layer);
  if (ret != 0) return ret;
  // Counted after the base loader, which gets the list by reference, so the test sees what that
  // call left. Two or four values give 8 just as none does.
  return tokens.size() == 3 ? 0 : 8;
}

int OBRATanh::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                      const OBRATensorList& inputs, const OBRATensorList& outputs) {
  return ForwardElements(*this, kTag, resource, shape_only, inputs, outputs, Apply);
}

int OBRATanh::ForwardInplace(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                             const OBRATensorList& tensors) {
  return ForwardElementsInplace(*this, kTag, resource, shape_only, tensors, Apply);
}

std::shared_ptr<OBRALayer> create_OBRATanh() { return std::make_shared<OBRATanh>(); }

}  // namespace obra
