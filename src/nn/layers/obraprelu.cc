/*
 * Passes non-negative elements through and multiplies negative ones by a learnt slope. The slope
 * count comes from a parameter loader and must be set before LoadBin, which sizes its array and
 * its read by that count. Both forward methods then prepare buffers, check the slopes against the
 * tensor's channels and run the same Apply.
 */
#include "nn/layers/obraprelu.h"

#include <cstdlib>

#include "nn/layers/obra_layer_util.h"
#include "nn/runtime/obralog.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRAPReLU";

// A count of 0 leaves no slope to read.
int CheckCount(const OBRAPReLU& layer) {
  // The upper bound also limits what LoadBin allocates. Text that atoi can't read becomes 0 and is
  // refused here as well.
  if (layer.num_slope_ < 1 || layer.num_slope_ > kOBRAMaxWeightFloats) {
    OBRA_LOGE(kTag, "layer:%s has num_slope %d", layer.name_.c_str(), layer.num_slope_);
    return 8;
  }
  return 0;
}

}  // namespace

int OBRAPReLU::LoadParamJson(const Json::Value& layer, bool inner_layer) {
  const int ret = OBRALayer::LoadParamJson(layer, inner_layer);
  if (ret != 0) return ret;
  if (!ReadParamInt(layer, "num_slope", num_slope_)) return 8;
  return CheckCount(*this);
}

int OBRAPReLU::LoadParam(OBRATokenList& tokens, bool inner_layer) {
  const int ret = OBRALayer::LoadParam(tokens, inner_layer);
  if (ret != 0) return ret;
  if (tokens.empty()) {
    OBRA_LOGE(kTag, "layer:%s has no num_slope", name_.c_str());
    return 8;
  }
  num_slope_ = std::atoi(tokens[0].c_str());
  return CheckCount(*this);
}

int OBRAPReLU::LoadBin(std::istream& in) {
  // The count is checked again because LoadBin may be called without a successful parameter load;
  // a negative count cast to size_t would ask for a huge array.
  if (CheckCount(*this) != 0) return 8;
  std::shared_ptr<float[]> slopes(new float[static_cast<size_t>(num_slope_)]());
  slopes_ = slopes;
  return ReadWeights(in, slopes_.get(), static_cast<size_t>(num_slope_));
}

namespace {

// The slope of channel c: slopes[c] with one per channel, else the shared one.
// 2 (logged) when the count covers neither case; 6 without loaded slopes.
int CheckSlopes(const OBRAPReLU& layer, const OBRATensorList& tensors) {
  if (!layer.slopes_) {
    OBRA_LOGE(kTag, "layer:%s has no slopes loaded", layer.name_.c_str());
    return 6;
  }
  const int32_t channels = tensors.empty() || !tensors[0] ? 0 : tensors[0]->c();
  // A single slope is shared, so it fits any channel count. Otherwise 4 slopes for 8 channels are
  // refused, since Apply would read past the array, while 8 slopes for 4 channels pass and the
  // last four go unread.
  if (layer.num_slope_ > 1 && layer.num_slope_ < channels) {
    OBRA_LOGE(kTag, "layer:%s has %d slopes for %d channels", layer.name_.c_str(),
              layer.num_slope_, channels);
    return 2;
  }
  return 0;
}

void Apply(const OBRAPReLU& layer, const OBRABuff& in, OBRABuff& out) {
  const float* slopes = layer.slopes_.get();
  const bool per_channel = layer.num_slope_ > 1;
  MapElements(in, out, [slopes, per_channel](float x, int32_t c) {
    // With slopes {0.25, 0.5}, x = -2 in channel 1 gives -1. A NaN fails the comparison and stays
    // NaN through the product.
    return x >= 0.f ? x : x * slopes[per_channel ? c : 0];
  });
}

}  // namespace

int OBRAPReLU::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                       const OBRATensorList& inputs, const OBRATensorList& outputs) {
  std::shared_ptr<OBRABuff> read;
  std::shared_ptr<OBRABuff> write;
  int ret = PrepareSameShape(*this, kTag, resource, shape_only, inputs, outputs, read, write);
  // A shape-only pass ends before the slope check, so shapes can be worked out with no weights
  // loaded.
  if (ret != 0 || shape_only) return ret;
  ret = CheckSlopes(*this, inputs);
  if (ret != 0) return ret;
  Apply(*this, *read, *write);
  return 0;
}

int OBRAPReLU::ForwardInplace(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                              const OBRATensorList& tensors) {
  std::shared_ptr<OBRABuff> write;
  int ret = PrepareSameShapeInplace(*this, kTag, resource, shape_only, tensors, write);
  if (ret != 0 || shape_only) return ret;
  ret = CheckSlopes(*this, tensors);
  if (ret != 0) return ret;
  // One buffer can be both source and target because each result depends only on the element it
  // replaces.
  Apply(*this, *write, *write);
  return 0;
}

std::shared_ptr<OBRALayer> create_OBRAPReLU() { return std::make_shared<OBRAPReLU>(); }

}  // namespace obra
