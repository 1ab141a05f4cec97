/*
 * Computes a dense layer with plain loops and fused multiply-adds. A loader must set the two sizes
 * first, because LoadBin sizes and fills the weight and bias vectors from them. Forward goes
 * through PrepareForward, which shapes the output, refuses a mismatched width or unloaded weights
 * and hands back the two buffers. The loops then rely on those checks and test no bounds
 * themselves.
 */
#include "nn/layers/obralinear.h"

#include <json/json.h>

#include <cmath>
#include <cstdlib>

#include "nn/layers/obra_layer_util.h"
#include "nn/runtime/obrabuff_fp32.h"
#include "nn/runtime/obralog.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRALinear";

// Zero is accepted for either size. The loaders store the sizes before this test, so refused
// values stay in the layer.
int CheckSizes(const OBRALinear& layer) {
  if (layer.num_input_ < 0 || layer.num_output_ < 0) {
    OBRA_LOGE(kTag, "layer:%s has negative sizes %d %d", layer.name_.c_str(), layer.num_input_,
              layer.num_output_);
    return 8;
  }
  return 0;
}

}  // namespace

int OBRALinear::LoadParamJson(const Json::Value& layer, bool inner_layer) {
  const int ret = OBRALayer::LoadParamJson(layer, inner_layer);
  if (ret != 0) return ret;
  if (!ReadParamInt(layer, "num_input", num_input_) ||
      !ReadParamInt(layer, "num_output", num_output_)) {
    return 8;
  }
  return CheckSizes(*this);
}

int OBRALinear::LoadParam(OBRATokenList& tokens, bool inner_layer) {
  const int ret = OBRALayer::LoadParam(tokens, inner_layer);
  if (ret != 0) return ret;
  if (tokens.size() != 2) return 8;
  num_input_ = std::atoi(tokens[0].c_str());
  num_output_ = std::atoi(tokens[1].c_str());
  return CheckSizes(*this);
}

int OBRALinear::LoadBin(std::istream& in) {
  // Widening before the multiply keeps the product exact: 70000 by 70000 is 4900000000, beyond 32
  // bits.
  const int64_t count = int64_t{num_input_} * num_output_;
  if (!CheckWeightCount(kTag, *this, count)) return 8;
  // Ten inputs and three outputs give 30 values, rounded up to 32 and extended by 8 to 40 floats.
  // Only 30 are read from the file, so the other ten stay zero.
  weights_.assign(static_cast<size_t>(OBRABuffFp32::RoundUp8(count) + 8), 0.f);
  int ret = ReadWeights(in, weights_.data(), static_cast<size_t>(count));
  if (ret != 0) return ret;
  bias_.assign(static_cast<size_t>(num_output_), 0.f);
  ret = ReadWeights(in, bias_.data(), bias_.size());
  return ret;
}

// Reports the same shape that PrepareForward sets on the output, so the two must be changed
// together.
int OBRALinear::GetOutputblobDimension(int32_t /*index*/, OBRABlobDimension_& dim,
                                       const OBRATensorList& inputs) {
  if (inputs.empty() || !inputs[0]) return 8;
  dim.n = inputs[0]->n();
  dim.c = inputs[0]->c();
  dim.h = 1;
  dim.w = num_output_;
  return 0;
}

int OBRALinear::PrepareForward(const char* tag, const std::shared_ptr<OBRARTResource>& resource,
                               bool shape_only, const OBRATensorList& inputs,
                               const OBRATensorList& outputs, std::shared_ptr<OBRABuff>& read,
                               std::shared_ptr<OBRABuff>& write) {
  if (inputs.empty() || !inputs[0] || outputs.empty() || !outputs[0]) return 2;
  OBRATensor& input = *inputs[0];
  OBRATensor& output = *outputs[0];
  int ret = input.GenerateData(resource, OBRADATATYPE_FP32, !shape_only);
  if (ret != 0) {
    OBRA_LOGE(tag, "generate bot data failed, layer_name:%s", name_.c_str());
    return ret;
  }
  ret = output.SetDimension(input.n(), num_output_, 1, input.c());
  if (ret != 0) {
    OBRA_LOGE(tag, "set dimension failed");
    return ret;
  }
  ret = output.GenerateData(resource, OBRADATATYPE_FP32, false);
  if (ret != 0) {
    OBRA_LOGE(tag, "generate data failed");
    return ret;
  }
  if (shape_only) return 0;
  // Each output sums num_input products: a wider row would read past the
  // weight rows, a narrower one belongs to another model (summing only its
  // own values would be a silent wrong answer).
  if (input.w() != num_input_) {
    OBRA_LOGE(tag, "layer:%s input width %d is not num_input %d", name_.c_str(), input.w(),
              num_input_);
    return 2;
  }
  // The bias length must match exactly, while the weights need only be long enough, since LoadBin
  // pads them.
  if (bias_.size() != static_cast<size_t>(num_output_) ||
      weights_.size() < static_cast<size_t>(int64_t{num_input_} * num_output_)) {
    OBRA_LOGE(tag, "layer:%s has no weights loaded", name_.c_str());
    return 6;
  }
  return Fp32Buffers(tag, input, output, read, write);
}

int OBRALinear::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                        const OBRATensorList& inputs, const OBRATensorList& outputs) {
  std::shared_ptr<OBRABuff> read;
  std::shared_ptr<OBRABuff> write;
  const int ret = PrepareForward(kTag, resource, shape_only, inputs, outputs, read, write);
  // A shape-only pass returns 0 with both pointers still null, so this return must come before
  // they are dereferenced.
  if (ret != 0 || shape_only) return ret;
  const OBRATensor& input = *inputs[0];
  const int64_t planes = int64_t{input.n()} * input.c();
  // Input rows are padded to a multiple of 8 floats and weight rows are not: with ten inputs and a
  // height of 1, plane 1 starts at float 16 but weight row 1 at float 10.
  const int64_t in_plane = int64_t{input.h()} * OBRABuffFp32::RoundUp8(input.w());
  const int64_t out_plane = OBRABuffFp32::RoundUp8(num_output_);
  const int32_t width = input.w();
  const float* src = Fp32Data(*read);
  float* dst = Fp32Data(*write);
  for (int64_t p = 0; p < planes; ++p) {
    const float* x = src + p * in_plane;
    float* y = dst + p * out_plane;
    for (int32_t j = 0; j < num_output_; ++j) {
      const float* row = weights_.data() + static_cast<size_t>(j) * static_cast<size_t>(num_input_);
      // The sum starts from the bias and each fmaf rounds once, so another order of adding may
      // change the low bits.
      float sum = bias_[static_cast<size_t>(j)];
      for (int32_t k = 0; k < width; ++k) sum = fmaf(x[k], row[k], sum);
      y[j] = sum;
    }
  }
  return 0;
}

std::shared_ptr<OBRALayer> create_OBRALinear() { return std::make_shared<OBRALinear>(); }

}  // namespace obra
