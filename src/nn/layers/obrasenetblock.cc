/*
 * Computes a gate from the input through a chain of inner layers and combines the two
 * element-wise. LoadParamJson builds and configures the inner layers, LoadBin fills the two fully
 * connected ones, and SyncParamToDev prepares the inner layers and then the per-resource
 * intermediate tensors. They must run in that order before Forward, which passes each step's
 * output list to the next step. The block's own work is wiring, error codes and the intermediates;
 * the arithmetic is in the inner layers.
 */
#include "nn/layers/obrasenetblock.h"

#include <json/json.h>

#include <vector>

#include "nn/layers/obra_layer_util.h"
#include "nn/runtime/obralog.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRASENetBlock";

// The element-wise layer's inputs (block input, gate): a list of this
// thread's, so the network's own input list is never changed and a stream
// of passes allocates nothing after the first.
thread_local OBRATensorList t_eltwise_inputs;

// These index the lists that Forward gets from intermediates_, in the order the steps write them.
// The count of seven passed to intermediates_ in the header must grow with any new entry, or
// Forward would index past the end.
enum Intermediate { kPooled, kPermuted, kSqueezed, kRectified, kExpanded, kPermutedBack, kGate };

}  // namespace

// The CreateHelper methods are virtual, so a subclass can supply its own kind of inner layer.
// LoadParamJson ignores their return value and dereferences the pointer straight away, so an
// override has to store a non-null layer.
int OBRASENetBlock::CreateHelperPooling(std::shared_ptr<OBRAPooling>& layer) {
  layer = std::make_shared<OBRAPooling>();
  return 0;
}

int OBRASENetBlock::CreateHelperPermute(std::shared_ptr<OBRAPermute>& layer) {
  layer = std::make_shared<OBRAPermute>();
  return 0;
}

int OBRASENetBlock::CreateHelperLinear(std::shared_ptr<OBRALinear>& layer) {
  layer = std::make_shared<OBRALinear>();
  return 0;
}

int OBRASENetBlock::CreateHelperReLU(std::shared_ptr<OBRAReLU>& layer) {
  layer = std::make_shared<OBRAReLU>();
  return 0;
}

int OBRASENetBlock::CreateHelperHSigmoid(std::shared_ptr<OBRAHSigmoid>& layer) {
  layer = std::make_shared<OBRAHSigmoid>();
  return 0;
}

int OBRASENetBlock::CreateHelperEltwise(std::shared_ptr<OBRAEltwise>& layer) {
  layer = std::make_shared<OBRAEltwise>();
  return 0;
}

int OBRASENetBlock::LoadParamJson(const Json::Value& layer, bool inner_layer) {
  int ret = OBRALayer::LoadParamJson(layer, inner_layer);
  if (ret != 0) return ret;
  // Every load starts from new inner layers, so weights read earlier are gone and LoadBin has to
  // run again.
  CreateHelperPooling(pooling_);
  CreateHelperLinear(in_linear_);
  CreateHelperReLU(relu_);
  CreateHelperLinear(out_linear_);
  CreateHelperPermute(permute_);
  CreateHelperHSigmoid(hsigmoid_);
  CreateHelperEltwise(eltwise_);
  pooling_->type_ = "Pooling";
  in_linear_->type_ = "Linear";
  // The type has to be set: the rectifier chooses its function by this string and answers 3 for
  // one it does not know.
  relu_->type_ = "ReLU";
  out_linear_->type_ = "Linear";
  permute_->type_ = "Permute";
  hsigmoid_->type_ = "HSigmoid";
  eltwise_->type_ = "Eltwise";
  // The true argument marks each call as coming from an enclosing layer. As the rectifier reads
  // the same object, the block's parameters must also hold "slope", or its load fails with 8.
  const auto own = [&layer](OBRALayer& inner) { return inner.LoadParamJson(layer, true); };
  // The second fully connected layer reads its sizes from the "M_" keys (a
  // missing one is copied as null and fails its load).
  Json::Value expand;
  Json::Value& sizes = expand["layer_param"];
  sizes = Json::objectValue;
  // With num_input 64, num_output 16, M_num_input 16 and M_num_output 64, the first layer narrows
  // 64 values to 16 and the second widens them back to 64. Only these two keys reach the second
  // layer.
  sizes["num_input"] = LayerParam(layer, "M_num_input");
  sizes["num_output"] = LayerParam(layer, "M_num_output");
  const auto expanded = [&expand](OBRALayer& inner) { return inner.LoadParamJson(expand, true); };
  // The first failure skips all later loads, but the inner layers already exist by then. A
  // non-null pointer therefore does not prove that its parameters were loaded.
  ret = LoadInner(kTag, *this, *pooling_, "_gbpooling", "load gbpooling param failed", own);
  if (ret == 0) {
    ret = LoadInner(kTag, *this, *in_linear_, "_in_linear", "load in_linear param failed", own);
  }
  if (ret == 0) ret = LoadInner(kTag, *this, *relu_, "_relu", "load relu param failed", own);
  if (ret == 0) {
    ret = LoadInner(kTag, *this, *out_linear_, "_out_linear", "load out_linear param failed",
                    expanded);
  }
  if (ret == 0) {
    ret = LoadInner(kTag, *this, *permute_, "_permute", "load permute param failed", own);
  }
  if (ret == 0) {
    ret = LoadInner(kTag, *this, *hsigmoid_, "_hsigmoid", "load hsigmoid param failed", own);
  }
  if (ret == 0) {
    ret = LoadInner(kTag, *this, *eltwise_, "_eltwise", "load eltwise param failed", own);
  }
  return ret;
}

int OBRASENetBlock::LoadParam(OBRATokenList& tokens, bool inner_layer) {
  // The base loader goes first, so its own error code takes precedence over the 3 below.
  const int ret = OBRALayer::LoadParam(tokens, inner_layer);
  if (ret != 0) return ret;
  OBRA_LOGE(kTag, "This layer can not load from .param file");
  return 3;
}

int OBRASENetBlock::LoadBin(std::istream& in) {
  if (!in_linear_ || !out_linear_) {
    OBRA_LOGE(kTag, "layer:%s has no parameters loaded", name_.c_str());
    return 6;
  }
  // Both layers read from one stream, so this order is part of the weight format; swapping the
  // calls would give each layer the other's numbers.
  const int ret = LoadInnerBin(kTag, *this, *in_linear_, in, "load in_linear bin failed");
  if (ret != 0) return ret;
  return LoadInnerBin(kTag, *this, *out_linear_, in, "load out_linear bin failed");
}

int OBRASENetBlock::SyncParamToDev() {
  if (!pooling_ || !permute_ || !in_linear_ || !relu_ || !out_linear_ || !hsigmoid_ ||
      !eltwise_) {
    // An unloaded block counts as success here, and Forward is the one to report it, with 6.
    return 0;
  }
  int ret = SyncInner(kTag, *this, *pooling_, "gbpooling sync param to dev failed");
  if (ret == 0) ret = SyncInner(kTag, *this, *permute_, "permute sync param to dev failed");
  if (ret == 0) ret = SyncInner(kTag, *this, *in_linear_, "in_linear sync param to dev failed");
  if (ret == 0) ret = SyncInner(kTag, *this, *relu_, "relu sync param to dev failed");
  if (ret == 0) ret = SyncInner(kTag, *this, *out_linear_, "out_linear sync param to dev failed");
  if (ret == 0) ret = SyncInner(kTag, *this, *hsigmoid_, "hsigmoid sync param to dev failed");
  if (ret == 0) ret = SyncInner(kTag, *this, *eltwise_, "eltwise sync param to dev failed");
  // The intermediates are set up only once every inner layer has synced.
  if (ret == 0) intermediates_.Sync(net_);
  return ret;
}

int OBRASENetBlock::Clear() {
  const auto clear = [](const auto& inner) {
    // The pointers are null until a JSON load, so clearing a block that was never loaded has to
    // skip them. The layer objects themselves are kept.
    if (inner) inner->Clear();
  };
  clear(pooling_);
  clear(permute_);
  clear(in_linear_);
  clear(relu_);
  clear(out_linear_);
  clear(hsigmoid_);
  clear(eltwise_);
  intermediates_.Clear();
  return 0;
}

int OBRASENetBlock::GetOutputblobDimension(int32_t index, OBRABlobDimension_& dim,
                                           const OBRATensorList& inputs) {
  return OBRALayer::GetOutputblobDimension(index, dim, inputs);
}

int OBRASENetBlock::ForwardInplace(const std::shared_ptr<OBRARTResource>& /*resource*/,
                                   bool /*shape_only*/, const OBRATensorList& /*tensors*/) {
  OBRA_LOGE(kTag, "This layer don't support ForwardInplace mode");
  return 3;
}

int OBRASENetBlock::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                            const OBRATensorList& inputs, const OBRATensorList& outputs) {
  if (!pooling_ || !permute_ || !in_linear_ || !relu_ || !out_linear_ || !hsigmoid_ ||
      !eltwise_) {
    OBRA_LOGE(kTag, "layer:%s is not loaded", name_.c_str());
    return 6;
  }
  if (inputs.empty() || !inputs[0]) {
    OBRA_LOGE(kTag, "layer:%s has no input tensor", name_.c_str());
    return 2;
  }
  // The lists belong to the given resource, which keeps workers with different resources from
  // writing over each other's intermediates.
  std::vector<OBRATensorList>* lists = intermediates_.Get(resource, shape_only);
  if (lists == nullptr) {
    OBRA_LOGE(kTag, "fatal error, no intermediate tensor for rtreousrce!!!");
    return 6;
  }
  const std::vector<OBRATensorList>& t = *lists;
  // The shape_only flag goes to every step, so a shape pass walks the same chain as a computing
  // one.
  int ret = pooling_->Forward(resource, shape_only, inputs, t[kPooled]);
  if (ret != 0) return LogInnerFailure(kTag, "forward gbpooling failed", ret);
  ret = permute_->Forward(resource, shape_only, t[kPooled], t[kPermuted]);
  if (ret == 0) ret = in_linear_->Forward(resource, shape_only, t[kPermuted], t[kSqueezed]);
  if (ret == 0) ret = relu_->Forward(resource, shape_only, t[kSqueezed], t[kRectified]);
  if (ret == 0) ret = out_linear_->Forward(resource, shape_only, t[kRectified], t[kExpanded]);
  // The same layer object is used in both directions. That restores the original axes only if the
  // permutation is its own inverse, as a swap of two axes is.
  if (ret == 0) ret = permute_->Forward(resource, shape_only, t[kExpanded], t[kPermutedBack]);
  if (ret == 0) ret = hsigmoid_->Forward(resource, shape_only, t[kPermutedBack], t[kGate]);
  if (ret == 0) {
    OBRATensorList& combined = t_eltwise_inputs;
    combined.assign(inputs.begin(), inputs.end());
    // The gate goes last, after all the block's inputs: a single input x gives the list {x, gate}.
    combined.push_back(t[kGate][0]);
    ret = eltwise_->Forward(resource, shape_only, combined, outputs);
    // Emptied on failure too, so the thread's list holds no tensors between passes.
    combined.clear();
  }
  // Success leaves through here as well, with ret 0. Every step after pooling shares this message,
  // so the text alone does not tell which one failed.
  return LogInnerFailure(kTag, "forward conv failed", ret);
}

std::shared_ptr<OBRALayer> create_OBRASENetBlock() { return std::make_shared<OBRASENetBlock>(); }

}  // namespace obra
