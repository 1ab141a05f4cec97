/*
 * Runs one separable convolution by chaining inner layer objects: depthwise convolution,
 * activation, pointwise convolution. LoadParamJson must come first, because it creates the inner
 * layers that the other methods test for and call. LoadBin then feeds them weights from one
 * stream, and SyncParamToDev prepares them and the intermediate tensors. Forward passes data
 * through two intermediate lists belonging to the given resource. A failing inner step ends the
 * chain and its code is returned.
 */
#include "nn/layers/obraseparableconv.h"

#include <json/json.h>

#include "nn/layers/obra_layer_util.h"
#include "nn/runtime/obralog.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRASeparableConv";
// Each name is looked up with "M_" in front and stored without it, so "M_kernel" in the layer
// becomes "kernel" for the pointwise convolution. A key absent from this list never reaches that
// convolution.
constexpr const char* kPointwiseKeys[] = {"output_channel", "kernel",   "stride",
                                          "pad",            "has_bias", "group",
                                          "weight_data_size"};

void LogUnsupported(const std::string& activation) {
  OBRA_LOGE(kTag, "Do not support %s activation for now", activation.c_str());
}

}  // namespace

// LoadParamJson creates its inner layers through these virtual helpers, so a subclass can supply
// derived types. It ignores their return value and sets type_ straight away, so an override must
// always leave a non-null pointer.
int OBRASeparableConv::CreateHelperConv(std::shared_ptr<OBRAConvolution>& layer) {
  layer = std::make_shared<OBRAConvolution>();
  return 0;
}

int OBRASeparableConv::CreateHelperPReLU(std::shared_ptr<OBRAPReLU>& layer) {
  layer = std::make_shared<OBRAPReLU>();
  return 0;
}

int OBRASeparableConv::CreateHelperClip(std::shared_ptr<OBRAClip>& layer) {
  layer = std::make_shared<OBRAClip>();
  return 0;
}

int OBRASeparableConv::LoadParamJson(const Json::Value& layer, bool inner_layer) {
  const int ret = OBRALayer::LoadParamJson(layer, inner_layer);
  if (ret != 0) return ret;
  const Json::Value& activation = LayerParam(layer, "activation_type");
  // This return comes before the resets, so inner layers from an earlier load stay in place.
  if (activation.isNull()) return 8;
  activation_type_ = activation.asString();
  // Dropping all four pointers keeps a second load from mixing with the first. If a "PReLU" layer
  // were reloaded as "Clip" with prelu_ left set, LoadBin would still read slopes from the stream.
  dwconv_.reset();
  ptconv_.reset();
  prelu_.reset();
  clip_.reset();
  CreateHelperConv(dwconv_);
  dwconv_->type_ = "Convolution";
  if (activation_type_ == "PReLU") {
    CreateHelperPReLU(prelu_);
    prelu_->type_ = "PReLU";
  } else if (activation_type_ == "Clip") {
    CreateHelperClip(clip_);
    clip_->type_ = "Clip";
  } else {
    LogUnsupported(activation_type_);
    // Here dwconv_ exists but ptconv_ is still null, so a later Forward stops at its first test
    // with 6.
    return 3;
  }
  CreateHelperConv(ptconv_);
  ptconv_->type_ = "Convolution";
  // The depthwise convolution and the activation read the same JSON object as this layer, each
  // picking its own keys; true marks them as inner layers.
  const auto load = [&layer](OBRALayer& inner) { return inner.LoadParamJson(layer, true); };
  int result = LoadInner(kTag, *this, *dwconv_, "_dwconv", "load dwconv param failed", load);
  if (result == 0 && prelu_) {
    result = LoadInner(kTag, *this, *prelu_, "_prelu", "load relu param failed", load);
  }
  if (result == 0 && clip_) {
    result = LoadInner(kTag, *this, *clip_, "_clip", "load clip param failed", load);
  }
  if (result != 0) return result;
  // The pointwise convolution reads its plain keys from the "M_" ones; a
  // missing one is copied as null and fails its load.
  Json::Value pointwise;
  // Indexing turns the null value into an object holding "layer_param". The reference stays usable
  // because nothing else is added to pointwise.
  Json::Value& params = pointwise["layer_param"];
  params = Json::objectValue;
  for (const char* key : kPointwiseKeys) {
    params[key] = LayerParam(layer, (std::string("M_") + key).c_str());
  }
  return LoadInner(kTag, *this, *ptconv_, "_ptconv", "load ptconv param failed",
                   [&pointwise](OBRALayer& inner) { return inner.LoadParamJson(pointwise, true); });
}

int OBRASeparableConv::LoadParam(OBRATokenList& tokens, bool inner_layer) {
  const int ret = OBRALayer::LoadParam(tokens, inner_layer);
  if (ret != 0) return ret;
  OBRA_LOGE(kTag, "This layer can not load from .param file");
  return 3;
}

// The stream is read sequentially, so the order of these calls is the file format; swapping two
// would give each layer the other's weights. Clip takes nothing from the stream.
int OBRASeparableConv::LoadBin(std::istream& in) {
  int ret = 0;
  if (dwconv_) ret = LoadInnerBin(kTag, *this, *dwconv_, in, "load dwconv bin failed");
  if (ret == 0 && prelu_) ret = LoadInnerBin(kTag, *this, *prelu_, in, "load prelu bin failed");
  if (ret == 0 && ptconv_) ret = LoadInnerBin(kTag, *this, *ptconv_, in, "load ptconv bin failed");
  return ret;
}

int OBRASeparableConv::Forward(const std::shared_ptr<OBRARTResource>& resource,
                               bool shape_only, const OBRATensorList& inputs,
                               const OBRATensorList& outputs) {
  if (!dwconv_ || !ptconv_) {
    OBRA_LOGE(kTag, "layer:%s is not loaded", name_.c_str());
    return 6;
  }
  std::vector<OBRATensorList>* lists = intermediates_.Get(resource, shape_only);
  if (lists == nullptr) {
    OBRA_LOGE(kTag, "fatal error, no intermediate tensor for rtreousrce!!!");
    return 6;
  }
  // List 0 carries the depthwise result into the activation and list 1 carries the activated
  // result into the pointwise convolution. With shape_only set, the same chain runs and the flag
  // is handed to each inner layer.
  const OBRATensorList& depthwise = (*lists)[0];
  const OBRATensorList& activated = (*lists)[1];
  int ret = LogInnerFailure(kTag, "forward conv failed",
                            dwconv_->Forward(resource, shape_only, inputs, depthwise));
  if (ret != 0) return ret;
  if (activation_type_ == "PReLU" && prelu_) {
    ret = LogInnerFailure(kTag, "forward prelu failed",
                          prelu_->Forward(resource, shape_only, depthwise, activated));
  } else if (activation_type_ == "Clip" && clip_) {
    ret = LogInnerFailure(kTag, "forward clip failed",
                          clip_->Forward(resource, shape_only, depthwise, activated));
  } else {
    LogUnsupported(activation_type_);
    return 3;
  }
  if (ret != 0) return ret;
  return LogInnerFailure(kTag, "forward ptconv failed",
                         ptconv_->Forward(resource, shape_only, activated, outputs));
}

int OBRASeparableConv::ForwardInplace(const std::shared_ptr<OBRARTResource>& /*resource*/,
                                      bool /*shape_only*/, const OBRATensorList& /*tensors*/) {
  OBRA_LOGE(kTag, "This layer don't support ForwardInplace mode");
  return 3;
}

// The pointwise convolution is asked with this layer's own inputs, not the depthwise output, so
// only its channel count is used. If the depthwise shape is (1, 32, 56, 56) and the pointwise one
// reports 64 channels, the result is (1, 64, 56, 56). This relies on the pointwise step keeping
// height and width.
int OBRASeparableConv::GetOutputblobDimension(int32_t index, OBRABlobDimension_& dim,
                                              const OBRATensorList& inputs) {
  if (!dwconv_ || !ptconv_) return OBRALayer::GetOutputblobDimension(index, dim, inputs);
  int ret = dwconv_->GetOutputblobDimension(index, dim, inputs);
  if (ret != 0) return ret;
  OBRABlobDimension_ pointwise{};
  ret = ptconv_->GetOutputblobDimension(index, pointwise, inputs);
  if (ret != 0) return ret;
  dim.c = pointwise.c;
  return 0;
}

int OBRASeparableConv::SyncParamToDev() {
  constexpr const char* kMessage = "sync param to dev failed";
  int ret = 0;
  if (dwconv_) ret = SyncInner(kTag, *this, *dwconv_, kMessage);
  if (ret == 0 && prelu_) ret = SyncInner(kTag, *this, *prelu_, kMessage);
  if (ret == 0 && clip_) ret = SyncInner(kTag, *this, *clip_, kMessage);
  if (ret == 0 && ptconv_) ret = SyncInner(kTag, *this, *ptconv_, kMessage);
  // Intermediates are prepared only after every inner layer has synced, so a failure above leaves
  // them untouched.
  if (ret == 0) intermediates_.Sync(net_);
  return ret;
}

// The inner layers are cleared but their pointers are kept, and their return codes are dropped.
int OBRASeparableConv::Clear() {
  if (dwconv_) dwconv_->Clear();
  if (prelu_) prelu_->Clear();
  if (clip_) clip_->Clear();
  if (ptconv_) ptconv_->Clear();
  intermediates_.Clear();
  return 0;
}

std::shared_ptr<OBRALayer> create_OBRASeparableConv() {
  return std::make_shared<OBRASeparableConv>();
}

}  // namespace obra
