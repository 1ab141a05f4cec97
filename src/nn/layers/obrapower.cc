/*
 * Raises a scaled and shifted input to a fixed power, element by element. Either loader fills the
 * same three floats, and both forward methods pass one small function to the shared element
 * helpers, one with separate outputs and one working over a single tensor list.
 */
#include "nn/layers/obrapower.h"

#include <json/json.h>

#include <cmath>
#include <cstdlib>

#include "nn/layers/obra_layer_util.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRAPower";

}  // namespace

int OBRAPower::LoadParamJson(const Json::Value& layer, bool inner_layer) {
  const int ret = OBRALayer::LoadParamJson(layer, inner_layer);
  if (ret != 0) return ret;
  if (!ReadParamFloat(layer, "power", power_) || !ReadParamFloat(layer, "scale", scale_) ||
      !ReadParamFloat(layer, "shift", shift_)) {
    return 8;
  }
  return 0;
}

int OBRAPower::LoadParam(OBRATokenList& tokens, bool inner_layer) {
  const int ret = OBRALayer::LoadParam(tokens, inner_layer);
  if (ret != 0) return ret;
  if (tokens.size() != 3) return 8;
  // atof gives 0 for text that is not a number, so a malformed token becomes 0 and raises no
  // error.
  power_ = static_cast<float>(std::atof(tokens[0].c_str()));
  scale_ = static_cast<float>(std::atof(tokens[1].c_str()));
  shift_ = static_cast<float>(std::atof(tokens[2].c_str()));
  tokens.clear();
  return 0;
}

int OBRAPower::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                       const OBRATensorList& inputs, const OBRATensorList& outputs) {
  // Local copies make [=] capture three floats; naming the members in the lambda would capture the
  // this pointer instead.
  const float power = power_, scale = scale_, shift = shift_;
  // With scale 2, shift 1 and power 2, x = 3 gives 7 squared, 49. A negative base with a
  // fractional power gives NaN.
  return ForwardElements(*this, kTag, resource, shape_only, inputs, outputs,
                         [=](float x, int32_t) { return powf(fmaf(scale, x, shift), power); });
}

int OBRAPower::ForwardInplace(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                              const OBRATensorList& tensors) {
  const float power = power_, scale = scale_, shift = shift_;
  return ForwardElementsInplace(*this, kTag, resource, shape_only, tensors,
                                [=](float x, int32_t) { return powf(fmaf(scale, x, shift), power); });
}

std::shared_ptr<OBRALayer> create_OBRAPower() { return std::make_shared<OBRAPower>(); }

}  // namespace obra
