/*
 * Runs a convolution and an optional activation as one layer by handing each step to inner layer
 * objects. LoadParamJson picks, creates and loads the inner layers, LoadBin fills them from one
 * stream, SyncParamToDev prepares them for the runtime resources, and Forward then runs the
 * convolution into the outputs and the activation over those same tensors. Loading, syncing and
 * running visit the convolution first and stop at the first non-zero code.
 */
#include "nn/layers/obraconvactivation.h"

#include <json/json.h>

#include "nn/layers/obra_inner_layer.h"
#include "nn/layers/obra_layer_util.h"
#include "nn/runtime/obralog.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRAConvActivation";

}  // namespace

// The three helpers are virtual, so a derived class can supply its own inner types. LoadParamJson
// ignores their return value and dereferences the pointer at once, so an override has to store a
// layer.
int OBRAConvActivation::CreateHelperConv(std::shared_ptr<OBRAConvolution>& layer) {
  layer = std::make_shared<OBRAConvolution>();
  return 0;
}

int OBRAConvActivation::CreateHelperClip(std::shared_ptr<OBRAClip>& layer) {
  layer = std::make_shared<OBRAClip>();
  return 0;
}

int OBRAConvActivation::CreateHelperPReLU(std::shared_ptr<OBRAPReLU>& layer) {
  layer = std::make_shared<OBRAPReLU>();
  return 0;
}

int OBRAConvActivation::LoadParamJson(const Json::Value& layer, bool inner_layer) {
  const int ret = OBRALayer::LoadParamJson(layer, inner_layer);
  if (ret != 0) return ret;
  const Json::Value& activation = LayerParam(layer, "activation_type");
  // This return comes before the resets, so a description without the key leaves the inner layers
  // of an earlier load in place.
  if (activation.isNull()) return 8;
  activation_type_ = activation.asString();
  conv_.reset();
  clip_.reset();
  prelu_.reset();
  CreateHelperConv(conv_);
  // Set before loading, because the convolution's loader chooses its keys by type_ and answers 8
  // for a name it does not know.
  conv_->type_ = "Convolution";
  if (activation_type_ == "Clip") {
    CreateHelperClip(clip_);
    clip_->type_ = "Clip";
  } else if (activation_type_ == "PReLU") {
    CreateHelperPReLU(prelu_);
    prelu_->type_ = "PReLU";
  }
  const auto load = [&layer](OBRALayer& inner) { return inner.LoadParamJson(layer, true); };
  int result = LoadInner(kTag, *this, *conv_, "_conv", "load conv param failed", load);
  if (result == 0 && clip_) {
    result = LoadInner(kTag, *this, *clip_, "_clip", "load clip param failed", load);
  }
  if (result == 0 && prelu_) {
    result = LoadInner(kTag, *this, *prelu_, "_prelu", "load prelu param failed", load);
  }
  return result;
}

int OBRAConvActivation::LoadParam(OBRATokenList& tokens, bool inner_layer) {
  const int ret = OBRALayer::LoadParam(tokens, inner_layer);
  return ret != 0 ? ret : 3;
}

int OBRAConvActivation::LoadBin(std::istream& in) {
  int ret = 0;
  // The inner layers share one stream and each starts where the previous one stopped, so this
  // order is part of the weight record's layout.
  if (conv_) ret = LoadInnerBin(kTag, *this, *conv_, in, "load conv bin failed");
  if (ret == 0 && clip_) ret = LoadInnerBin(kTag, *this, *clip_, in, "load clip bin failed");
  if (ret == 0 && prelu_) ret = LoadInnerBin(kTag, *this, *prelu_, in, "load prelu bin failed");
  return ret;
}

int OBRAConvActivation::Forward(const std::shared_ptr<OBRARTResource>& resource,
                                bool shape_only, const OBRATensorList& inputs,
                                const OBRATensorList& outputs) {
  int ret = 0;
  if (conv_) {
    ret = LogInnerFailure(kTag, "forward conv failed",
                          conv_->Forward(resource, shape_only, inputs, outputs));
  }
  if (ret == 0 && clip_) {
    ret = LogInnerFailure(kTag, "forward clip failed",
                          clip_->ForwardInplace(resource, shape_only, outputs));
  }
  if (ret == 0 && prelu_) {
    ret = LogInnerFailure(kTag, "forward prelu failed",
                          prelu_->ForwardInplace(resource, shape_only, outputs));
  }
  return ret;
}

int OBRAConvActivation::ForwardInplace(const std::shared_ptr<OBRARTResource>& /*resource*/,
                                       bool /*shape_only*/, const OBRATensorList& /*tensors*/) {
  return 3;
}

int OBRAConvActivation::GetOutputblobDimension(int32_t index, OBRABlobDimension_& dim,
                                               const OBRATensorList& inputs) {
  // The activation works in place and keeps the shape, so the convolution alone decides the output
  // size.
  if (conv_) return conv_->GetOutputblobDimension(index, dim, inputs);
  return OBRALayer::GetOutputblobDimension(index, dim, inputs);
}

int OBRAConvActivation::SyncParamToDev() {
  constexpr const char* kMessage = "sync param to dev failed";
  int ret = 0;
  if (conv_) ret = SyncInner(kTag, *this, *conv_, kMessage);
  if (ret == 0 && clip_) ret = SyncInner(kTag, *this, *clip_, kMessage);
  if (ret == 0 && prelu_) ret = SyncInner(kTag, *this, *prelu_, kMessage);
  return ret;
}

int OBRAConvActivation::Clear() {
  // The convolution drops its padding tensors here but keeps its weights. SyncParamToDev has to
  // run again before the next Forward, which otherwise fails with 6.
  if (conv_) conv_->Clear();
  if (clip_) clip_->Clear();
  if (prelu_) prelu_->Clear();
  return 0;
}

std::shared_ptr<OBRALayer> create_OBRAConvActivation() {
  return std::make_shared<OBRAConvActivation>();
}

}  // namespace obra
