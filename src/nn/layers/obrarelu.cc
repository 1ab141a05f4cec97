/*
 * Applies a plain, leaky or clipped rectifier, chosen by the layer's type string and slope. The
 * loaders set the slope, the forward methods prepare the buffers, and Dispatch then picks the
 * element function and hands it back to a caller-supplied runner. That runner maps it from input
 * to output, or over one buffer when in place.
 */
#include "nn/layers/obrarelu.h"

#include <cmath>
#include <cstdlib>

#include "nn/layers/obra_layer_util.h"
#include "nn/runtime/obralog.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRAReLU";

// Runs the function the layer's type selects; 3 for an unknown type.
template <typename Run>
int Dispatch(const std::string& type, float slope, Run run) {
  if (type == "ReLU") {
    if (slope == 0.f) {
      // maxNum: a NaN input gives 0.
      run([](float x, int32_t) { return x > 0.f ? x : 0.f; });
    } else {
      // With slope 0.1, x = -5 gives -0.5. Unlike the branch above, NaN stays NaN here.
      run([slope](float x, int32_t) { return x >= 0.f ? x : x * slope; });
    }
    return 0;
  }
  if (type == "ReLUX") {
    // With slope 6, x = 8 gives 6 and x = -2 gives 0. The inner fmaxf turns NaN into 0.
    run([slope](float x, int32_t) { return fminf(fmaxf(x, 0.f), slope); });
    return 0;
  }
  return 3;
}

}  // namespace

int OBRAReLU::LoadParamJson(const Json::Value& layer, bool inner_layer) {
  const int ret = OBRALayer::LoadParamJson(layer, inner_layer);
  if (ret != 0) return ret;
  // The key is required for every type, even a plain rectifier, which needs an explicit 0.
  return ReadParamFloat(layer, "slope", slope_) ? 0 : 8;
}

int OBRAReLU::LoadParam(OBRATokenList& tokens, bool inner_layer) {
  const int ret = OBRALayer::LoadParam(tokens, inner_layer);
  if (ret != 0) return ret;
  if (tokens.empty()) {
    OBRA_LOGE(kTag, "layer:%s has no slope", name_.c_str());
    return 8;
  }
  slope_ = static_cast<float>(std::atof(tokens[0].c_str()));
  return 0;
}

int OBRAReLU::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                      const OBRATensorList& inputs, const OBRATensorList& outputs) {
  std::shared_ptr<OBRABuff> read;
  std::shared_ptr<OBRABuff> write;
  const int ret = PrepareSameShape(*this, kTag, resource, shape_only, inputs, outputs, read, write);
  // A shape-only pass returns before the type is looked at, so an unknown type shows up only in a
  // computing pass.
  if (ret != 0 || shape_only) return ret;
  return Dispatch(type_, slope_, [&](auto f) { MapElements(*read, *write, f); });
}

int OBRAReLU::ForwardInplace(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                             const OBRATensorList& tensors) {
  std::shared_ptr<OBRABuff> write;
  const int ret = PrepareSameShapeInplace(*this, kTag, resource, shape_only, tensors, write);
  if (ret != 0 || shape_only) return ret;
  return Dispatch(type_, slope_, [&](auto f) { MapElements(*write, *write, f); });
}

std::shared_ptr<OBRALayer> create_OBRAReLU() { return std::make_shared<OBRAReLU>(); }

}  // namespace obra
