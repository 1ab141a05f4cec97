/*
 * Chains three inner layers, batch norm, scale and PReLU, behind one layer interface. Loading
 * creates the three objects and hands each the same description; LoadBin then reads their weights
 * from one stream. Both forward paths run batch norm first, out of place or in place, and share
 * ScaleAndRectify for the rest. The order is fixed throughout, and the first failing step ends
 * loading, syncing or inference with its code.
 */
#include "nn/layers/obrabnscaleprelu.h"

#include <json/json.h>

#include "nn/layers/obra_inner_layer.h"
#include "nn/runtime/obralog.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRABnScalePReLU";

}  // namespace

// Virtual, like the two helpers below, so a subclass can supply its own inner layer. CreateAndLoad
// ignores the result and dereferences the pointer at once, so an override must always store an
// object.
int OBRABnScalePReLU::CreateHelperBn(std::shared_ptr<OBRATorchBn>& layer) {
  layer = std::make_shared<OBRATorchBn>();
  return 0;
}

int OBRABnScalePReLU::CreateHelperScale(std::shared_ptr<OBRAScale>& layer) {
  layer = std::make_shared<OBRAScale>();
  return 0;
}

int OBRABnScalePReLU::CreateHelperPReLU(std::shared_ptr<OBRAPReLU>& layer) {
  layer = std::make_shared<OBRAPReLU>();
  return 0;
}

// Each call replaces all three inner layers, discarding whatever the previous ones held. The new
// objects stay in place when a later load fails, so a non-null pointer shows only that loading
// began; callers have to respect the returned code.
int OBRABnScalePReLU::CreateAndLoad(const std::function<int(OBRALayer&)>& load) {
  CreateHelperBn(bn_);
  CreateHelperScale(scale_);
  CreateHelperPReLU(prelu_);
  int ret = LoadInner(kTag, *this, *bn_, "_bn", "load bn param failed", load);
  if (ret == 0) ret = LoadInner(kTag, *this, *scale_, "_scale", "load scale param failed", load);
  if (ret == 0) ret = LoadInner(kTag, *this, *prelu_, "_prelu", "load prelu param failed", load);
  return ret;
}

int OBRABnScalePReLU::LoadParamJson(const Json::Value& layer, bool inner_layer) {
  const int ret = OBRALayer::LoadParamJson(layer, inner_layer);
  if (ret != 0) return ret;
  return CreateAndLoad([&layer](OBRALayer& inner) { return inner.LoadParamJson(layer, true); });
}

// The inner loaders share one mutable token list, each receiving it as the previous one left it,
// so their order is part of the format.
int OBRABnScalePReLU::LoadParam(OBRATokenList& tokens, bool inner_layer) {
  const int ret = OBRALayer::LoadParam(tokens, inner_layer);
  if (ret != 0) return ret;
  return CreateAndLoad([&tokens](OBRALayer& inner) { return inner.LoadParam(tokens, true); });
}

// The weights lie one after another in the stream, so each inner layer must read exactly its own
// part before the next starts. After a failure the remaining layers are not read.
int OBRABnScalePReLU::LoadBin(std::istream& in) {
  if (!bn_ || !scale_ || !prelu_) {
    OBRA_LOGE(kTag, "layer:%s has no parameters loaded", name_.c_str());
    return 6;
  }
  int ret = LoadInnerBin(kTag, *this, *bn_, in, "load bn bin failed");
  if (ret == 0) ret = LoadInnerBin(kTag, *this, *scale_, in, "load scale bin failed");
  if (ret == 0) ret = LoadInnerBin(kTag, *this, *prelu_, in, "load prelu bin failed");
  return ret;
}

// Works on the tensors that already hold the batch norm result: the outputs for Forward, the
// layer's own tensors for ForwardInplace.
int OBRABnScalePReLU::ScaleAndRectify(const std::shared_ptr<OBRARTResource>& resource,
                                      bool shape_only, const OBRATensorList& tensors) {
  const int ret = LogInnerFailure(kTag, "forward _scale failed",
                                  scale_->ForwardInplace(resource, shape_only, tensors));
  if (ret != 0) return ret;
  return LogInnerFailure(kTag, "forward _prelu failed",
                         prelu_->ForwardInplace(resource, shape_only, tensors));
}

int OBRABnScalePReLU::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                              const OBRATensorList& inputs, const OBRATensorList& outputs) {
  if (!bn_ || !scale_ || !prelu_) {
    OBRA_LOGE(kTag, "layer:%s has no parameters loaded", name_.c_str());
    return 6;
  }
  if (inputs.empty() || !inputs[0] || outputs.empty() || !outputs[0]) {
    OBRA_LOGE(kTag, "layer:%s has no input or output tensor", name_.c_str());
    return 2;
  }
  const OBRATensor& input = *inputs[0];
  // The shape is set before batch norm runs, with width ahead of height in the argument order.
  int ret = outputs[0]->SetDimension(input.n(), input.w(), input.h(), input.c());
  if (ret != 0) return ret;
  ret = LogInnerFailure(kTag, "forward bn failed",
                        bn_->Forward(resource, shape_only, inputs, outputs));
  if (ret != 0) return ret;
  return ScaleAndRectify(resource, shape_only, outputs);
}

int OBRABnScalePReLU::ForwardInplace(const std::shared_ptr<OBRARTResource>& resource,
                                     bool shape_only, const OBRATensorList& tensors) {
  if (!bn_ || !scale_ || !prelu_) {
    OBRA_LOGE(kTag, "layer:%s has no parameters loaded", name_.c_str());
    return 6;
  }
  const int ret = LogInnerFailure(kTag, "forward bn failed",
                                  bn_->ForwardInplace(resource, shape_only, tensors));
  if (ret != 0) return ret;
  return ScaleAndRectify(resource, shape_only, tensors);
}

// Inner layers that do not exist yet are skipped, so a call before loading returns 0.
int OBRABnScalePReLU::SyncParamToDev() {
  constexpr const char* kMessage = "sync param to dev failed";
  int ret = 0;
  if (bn_) ret = SyncInner(kTag, *this, *bn_, kMessage);
  if (ret == 0 && scale_) ret = SyncInner(kTag, *this, *scale_, kMessage);
  if (ret == 0 && prelu_) ret = SyncInner(kTag, *this, *prelu_, kMessage);
  return ret;
}

// Clears the contents of the inner layers but keeps the objects, so the null checks in LoadBin and
// Forward still pass afterwards. Their return codes are dropped.
int OBRABnScalePReLU::Clear() {
  if (bn_) bn_->Clear();
  if (scale_) scale_->Clear();
  if (prelu_) prelu_->Clear();
  return 0;
}

std::shared_ptr<OBRALayer> create_OBRABnScalePReLU() {
  return std::make_shared<OBRABnScalePReLU>();
}

}  // namespace obra
