/*
 * Runs a convolution with optional batch norm, scale and rectifier as one layer, with type_
 * deciding which inner layers exist. Both loaders go through CreateAndLoad, which builds the set
 * and loads each member; LoadBin and SyncParamToDev must follow before a full Forward. Later steps
 * test the inner pointers instead of the type, so a null pointer simply means that the stage is
 * absent. Loading, syncing and running stop at the first non-zero code.
 */
#include "nn/layers/obraconvbnscalerelu.h"

#include <json/json.h>

#include "nn/layers/obra_inner_layer.h"
#include "nn/runtime/obralog.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRAConvBnScaleReLU";

}  // namespace

// CreateAndLoad calls these virtual helpers without looking at their return value and uses the
// convolution and rectifier pointers straight away, so an override has to store a layer.
int OBRAConvBnScaleReLU::CreateHelperConv(std::shared_ptr<OBRAConvolution>& layer) {
  layer = std::make_shared<OBRAConvolution>();
  return 0;
}

int OBRAConvBnScaleReLU::CreateHelperBn(std::shared_ptr<OBRATorchBn>& layer) {
  layer = std::make_shared<OBRATorchBn>();
  return 0;
}

int OBRAConvBnScaleReLU::CreateHelperScale(std::shared_ptr<OBRAScale>& layer) {
  layer = std::make_shared<OBRAScale>();
  return 0;
}

int OBRAConvBnScaleReLU::CreateHelperReLU(std::shared_ptr<OBRAReLU>& layer) {
  layer = std::make_shared<OBRAReLU>();
  return 0;
}

// The loaders differ only in `load`, which passes either the JSON object or the token list to an
// inner layer. The resets come before the type check, so an unknown type returns 8 with no inner
// layers left.
int OBRAConvBnScaleReLU::CreateAndLoad(const std::function<int(OBRALayer&)>& load) {
  // A second load starts from no inner layers, so a type without a
  // rectifier keeps none from an earlier load.
  conv_.reset();
  bn_.reset();
  scale_.reset();
  relu_.reset();
  // A null relu_type means no rectifier, which is why the "ConvTorchBnScale" branch below is
  // empty: it keeps both defaults. "ConvolutionReLU" is the one type that clears with_bn, giving
  // two inner layers instead of four.
  const char* relu_type = nullptr;
  bool with_bn = true;
  if (type_ == "ConvTorchBnScaleRelu") {
    relu_type = "ReLU";
  } else if (type_ == "ConvTorchBnScaleReluX") {
    relu_type = "ReLUX";
  } else if (type_ == "ConvTorchBnScale") {
  } else if (type_ == "ConvolutionReLU") {
    relu_type = "ReLU";
    with_bn = false;
  } else {
    return 8;
  }
  CreateHelperConv(conv_);
  conv_->type_ = "Convolution";
  if (with_bn) {
    CreateHelperBn(bn_);
    CreateHelperScale(scale_);
  }
  if (relu_type != nullptr) {
    CreateHelperReLU(relu_);
    relu_->type_ = relu_type;
  }
  // The order matters for a .param line: each loader is handed the same token list, and the
  // convolution removes its seven values from the front so that the next layer finds its own
  // first.
  int ret = LoadInner(kTag, *this, *conv_, "_conv", "load conv param failed", load);
  if (ret == 0 && bn_) ret = LoadInner(kTag, *this, *bn_, "_bn", "load bn param failed", load);
  if (ret == 0 && scale_) {
    ret = LoadInner(kTag, *this, *scale_, "_scale", "load scale param failed", load);
  }
  if (ret == 0 && relu_) {
    ret = LoadInner(kTag, *this, *relu_, "_relu", "load relu param failed", load);
  }
  return ret;
}

int OBRAConvBnScaleReLU::LoadParamJson(const Json::Value& layer, bool inner_layer) {
  const int ret = OBRALayer::LoadParamJson(layer, inner_layer);
  if (ret != 0) return ret;
  return CreateAndLoad([&layer](OBRALayer& inner) { return inner.LoadParamJson(layer, true); });
}

int OBRAConvBnScaleReLU::LoadParam(OBRATokenList& tokens, bool inner_layer) {
  const int ret = OBRALayer::LoadParam(tokens, inner_layer);
  if (ret != 0) return ret;
  return CreateAndLoad([&tokens](OBRALayer& inner) { return inner.LoadParam(tokens, true); });
}

int OBRAConvBnScaleReLU::LoadBin(std::istream& in) {
  int ret = 0;
  if (conv_) ret = LoadInnerBin(kTag, *this, *conv_, in, "load conv bin failed");
  if (ret == 0 && bn_) ret = LoadInnerBin(kTag, *this, *bn_, in, "load bn bin failed");
  if (ret == 0 && scale_) ret = LoadInnerBin(kTag, *this, *scale_, in, "load scale bin failed");
  if (ret != 0) return ret;
  // The rectifier reads nothing from the stream. It only receives the network pointer, once the
  // layers with weights have loaded.
  if (relu_) relu_->net_ = net_;
  return 0;
}

int OBRAConvBnScaleReLU::Forward(const std::shared_ptr<OBRARTResource>& resource,
                                 bool shape_only, const OBRATensorList& inputs,
                                 const OBRATensorList& outputs) {
  if (conv_) {
    const int ret = conv_->Forward(resource, shape_only, inputs, outputs);
    if (ret != 0) return LogInnerFailure(kTag, "forward conv failed", ret);
  }
  // The call is virtual, so overriding ForwardInplace also changes the second half of Forward.
  return ForwardInplace(resource, shape_only, outputs);
}

int OBRAConvBnScaleReLU::ForwardInplace(const std::shared_ptr<OBRARTResource>& resource,
                                        bool shape_only, const OBRATensorList& tensors) {
  int ret = 0;
  // Each stage overwrites the tensors the next one reads, so the order is part of the result, and
  // a failure leaves them with the earlier stages already applied.
  if (bn_) {
    ret = LogInnerFailure(kTag, "forward bn failed",
                          bn_->ForwardInplace(resource, shape_only, tensors));
  }
  if (ret == 0 && scale_) {
    ret = LogInnerFailure(kTag, "forward _scale failed",
                          scale_->ForwardInplace(resource, shape_only, tensors));
  }
  if (ret == 0 && relu_) {
    ret = LogInnerFailure(kTag, "forward _relu failed",
                          relu_->ForwardInplace(resource, shape_only, tensors));
  }
  return ret;
}

int OBRAConvBnScaleReLU::GetOutputblobDimension(int32_t index, OBRABlobDimension_& dim,
                                                const OBRATensorList& inputs) {
  if (conv_) return conv_->GetOutputblobDimension(index, dim, inputs);
  return OBRALayer::GetOutputblobDimension(index, dim, inputs);
}

int OBRAConvBnScaleReLU::SyncParamToDev() {
  constexpr const char* kMessage = "sync param to dev failed";
  int ret = 0;
  if (conv_) ret = SyncInner(kTag, *this, *conv_, kMessage);
  if (ret == 0 && bn_) ret = SyncInner(kTag, *this, *bn_, kMessage);
  if (ret == 0 && scale_) ret = SyncInner(kTag, *this, *scale_, kMessage);
  if (ret == 0 && relu_) ret = SyncInner(kTag, *this, *relu_, kMessage);
  return ret;
}

int OBRAConvBnScaleReLU::Clear() {
  // Inner layers and the convolution's weights survive, but its padding tensors do not, so
  // SyncParamToDev has to come before the next Forward.
  if (conv_) conv_->Clear();
  if (bn_) bn_->Clear();
  if (scale_) scale_->Clear();
  if (relu_) relu_->Clear();
  return 0;
}

std::shared_ptr<OBRALayer> create_OBRAConvBnScaleReLU() {
  return std::make_shared<OBRAConvBnScaleReLU>();
}

}  // namespace obra
