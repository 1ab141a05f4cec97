/*
 * Limits each element to the range from min_ to max_. Either loader fills the two bounds, and both
 * forward paths pass them in a Clamp to shared element-wise helpers.
 */
#include "nn/layers/obraclip.h"

#include <cmath>

#include "nn/layers/obra_layer_util.h"
#include "nn/runtime/obralog.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRAClip";

// The lower bound is applied first, so with bounds 0 and 6, -2 gives 0 and 7.5 gives 6. fmaxf
// returns its other operand for NaN, so NaN becomes lo.
struct Clamp {
  float lo;
  float hi;
  float operator()(float x, int32_t /*c*/) const { return fminf(fmaxf(x, lo), hi); }
};

}  // namespace

int OBRAClip::LoadParamJson(const Json::Value& layer, bool inner_layer) {
  const int ret = OBRALayer::LoadParamJson(layer, inner_layer);
  if (ret != 0) return ret;
  // Both bounds are required, and here fractions are kept.
  if (!ReadParamFloat(layer, "min", min_) || !ReadParamFloat(layer, "max", max_)) return 8;
  return 0;
}

// The two values are read as integers ("0.5" gives 0).
int OBRAClip::LoadParam(OBRATokenList& tokens, bool inner_layer) {
  const int ret = OBRALayer::LoadParam(tokens, inner_layer);
  if (ret != 0) return ret;
  // Reading into locals leaves min_ and max_ unchanged when the tokens are refused.
  int32_t low = 0;
  int32_t high = 0;
  const int read = ReadTwoIntTokens(kTag, tokens, low, high);
  if (read != 0) return read;
  min_ = static_cast<float>(low);
  max_ = static_cast<float>(high);
  return 0;
}

int OBRAClip::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                      const OBRATensorList& inputs, const OBRATensorList& outputs) {
  return ForwardElements(*this, kTag, resource, shape_only, inputs, outputs, Clamp{min_, max_});
}

int OBRAClip::ForwardInplace(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                             const OBRATensorList& tensors) {
  return ForwardElementsInplace(*this, kTag, resource, shape_only, tensors, Clamp{min_, max_});
}

std::shared_ptr<OBRALayer> create_OBRAClip() { return std::make_shared<OBRAClip>(); }

}  // namespace obra
