/*
 * Turns batch normalisation into one scale-and-offset pass. The parameter loaders set the channel
 * count, LoadBin reads that many means and variances, and InitInnerScale folds them into the inner
 * scale, to which both Forward methods delegate. Parameters therefore have to be loaded before
 * weights, and weights before a forward pass.
 */
#include "nn/layers/obratorchbn.h"

#include <json/json.h>

#include <cmath>
#include <cstdlib>

#include "nn/layers/obra_layer_util.h"
#include "nn/runtime/obralog.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRATorchBn";

}  // namespace

int OBRATorchBn::CheckChannels() const {
  // The range test comes first, so CheckWeightCount is only asked about a positive count.
  if (input_channel_ < 1 || !CheckWeightCount(kTag, *this, input_channel_)) {
    OBRA_LOGE(kTag, "layer:%s has input_channel %d", name_.c_str(), input_channel_);
    return 8;
  }
  return 0;
}

int OBRATorchBn::LoadParamJson(const Json::Value& layer, bool inner_layer) {
  const int ret = OBRALayer::LoadParamJson(layer, inner_layer);
  if (ret != 0) return ret;
  if (!ReadParamInt(layer, "input_channel", input_channel_)) return 8;
  return CheckChannels();
}

int OBRATorchBn::LoadParam(OBRATokenList& tokens, bool inner_layer) {
  const int ret = OBRALayer::LoadParam(tokens, inner_layer);
  if (ret != 0) return ret;
  if (tokens.size() < 2) {
    OBRA_LOGE(kTag, "layer:%s has %zu of its 2 values", name_.c_str(), tokens.size());
    return 8;
  }
  // Text that is not a number becomes 0 here, which CheckChannels then turns into 8.
  input_channel_ = std::atoi(tokens[0].c_str());
  tokens.erase(tokens.begin(), tokens.begin() + 2);
  return CheckChannels();
}

int OBRATorchBn::LoadBin(std::istream& in) {
  // Checked again because the count sizes the arrays below: a negative one cast to size_t would
  // ask for a huge allocation.
  if (CheckChannels() != 0) return 8;
  const auto count = static_cast<size_t>(input_channel_);
  std::shared_ptr<float[]> mean(new float[count]());
  std::shared_ptr<float[]> variance(new float[count]());
  // Both reads fill local arrays, so a short read returns with the earlier mean_, variance_ and
  // inner scale untouched.
  if (ReadWeights(in, mean.get(), count) != 0 || ReadWeights(in, variance.get(), count) != 0) {
    return 9;
  }
  mean_ = std::move(mean);
  variance_ = std::move(variance);
  return InitInnerScale();
}

int OBRATorchBn::CreateInnerScale() {
  // An existing scale is kept, so a second LoadBin refills the same object; an override may put a
  // derived scale here first.
  if (!inner_scale_) inner_scale_ = std::make_shared<OBRAScale>();
  return 0;
}

int OBRATorchBn::InitInnerScale() {
  const int ret = CreateInnerScale();
  if (ret != 0) return ret;
  OBRAScale& scale = *inner_scale_;
  scale.name_ = name_ + "_scale";
  scale.net_ = net_;
  scale.input_channel_cnt_ = input_channel_;
  scale.scale_bias_ = true;
  const auto count = static_cast<size_t>(input_channel_);
  std::shared_ptr<float[]> factors(new float[count]());
  std::shared_ptr<float[]> offsets(new float[count]());
  for (size_t c = 0; c < count; ++c) {
    // Mean 2 and variance 4 give s of about 2, factor 0.5 and offset -1, so an input of 6 becomes
    // 2, as (6 - 2) / 2 does. The added constant keeps s above zero for a channel of zero
    // variance, where the factor is about 316.
    const float s = sqrtf(variance_[c] + 0.00001f);
    factors[c] = 1.0f / s;
    offsets[c] = -mean_[c] / s;
  }
  scale.scale_ = std::move(factors);
  scale.bias_ = std::move(offsets);
  return 0;
}

int OBRATorchBn::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                         const OBRATensorList& inputs, const OBRATensorList& outputs) {
  if (!inner_scale_) {
    OBRA_LOGE(kTag, "layer:%s has no mean and variance loaded", name_.c_str());
    return 6;
  }
  return inner_scale_->Forward(resource, shape_only, inputs, outputs);
}

int OBRATorchBn::ForwardInplace(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                                const OBRATensorList& tensors) {
  if (!inner_scale_) {
    OBRA_LOGE(kTag, "layer:%s has no mean and variance loaded", name_.c_str());
    return 6;
  }
  return inner_scale_->ForwardInplace(resource, shape_only, tensors);
}

int OBRATorchBn::SyncParamToDev() {
  // Without weights there is no inner scale yet; Forward reports that.
  if (!inner_scale_) return 0;
  // Copied again, since net_ may have been set anew after the weights were folded.
  inner_scale_->net_ = net_;
  return inner_scale_->SyncParamToDev();
}

int OBRATorchBn::Clear() { return inner_scale_ ? inner_scale_->Clear() : 0; }

std::shared_ptr<OBRALayer> create_OBRATorchBn() { return std::make_shared<OBRATorchBn>(); }

}  // namespace obra
