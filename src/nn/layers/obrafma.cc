/*
 * Walks a tensor and two loaded arrays in step, one multiplier and one addend per element. total_
 * has to be set before LoadBin, which sizes both arrays from it. Forward and ForwardInplace hand
 * their helpers a callback to CheckAndApply, so the element count is compared with total_ before
 * Apply indexes the arrays.
 */
#include "nn/layers/obrafma.h"

#include <json/json.h>

#include <cmath>
#include <cstdlib>

#include "nn/layers/obra_layer_util.h"
#include "nn/runtime/obrabuff_fp32.h"
#include "nn/runtime/obralog.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRAFma";

int CheckTotal(const OBRAFma& layer) {
  return CheckWeightCount(kTag, layer, layer.total_) ? 0 : 8;
}

}  // namespace

int OBRAFma::LoadParamJson(const Json::Value& layer, bool inner_layer) {
  const int ret = OBRALayer::LoadParamJson(layer, inner_layer);
  if (ret != 0) return ret;
  if (!ReadParamInt(layer, "total", total_)) return 8;
  return CheckTotal(*this);
}

int OBRAFma::LoadParam(OBRATokenList& tokens, bool inner_layer) {
  const int ret = OBRALayer::LoadParam(tokens, inner_layer);
  if (ret != 0) return ret;
  if (tokens.empty()) {
    OBRA_LOGE(kTag, "layer:%s has no total", name_.c_str());
    return 8;
  }
  total_ = std::atoi(tokens[0].c_str());
  // The value is taken off the list, so whatever follows it moves to the front.
  tokens.erase(tokens.begin());
  return CheckTotal(*this);
}

int OBRAFma::LoadBin(std::istream& in) {
  // Checked again because total_ is a public field and is about to become an unsigned allocation
  // size.
  if (CheckTotal(*this) != 0) return 8;
  const auto count = static_cast<size_t>(total_);
  multipliers_.assign(count, 0.f);
  addends_.assign(count, 0.f);
  int ret = ReadWeights(in, multipliers_.data(), count);
  if (ret == 0) ret = ReadWeights(in, addends_.data(), count);
  if (ret != 0) {
    // A failed read empties both arrays, so that with a non-zero total_ CheckTensor answers 6
    // instead of letting Apply use partly read values.
    multipliers_.clear();
    addends_.clear();
  }
  return ret;
}

int OBRAFma::CheckTensor(const OBRATensorList& tensors) const {
  const auto count = static_cast<size_t>(total_);
  if (multipliers_.size() != count || addends_.size() != count) {
    OBRA_LOGE(kTag, "layer:%s has no values loaded", name_.c_str());
    return 6;
  }
  // Stays -1 when there is no tensor 0, which no accepted total_ equals. The product is formed in
  // 64 bits to keep large extents from overflowing an int.
  int64_t elements = -1;
  if (!tensors.empty() && tensors[0]) {
    const OBRATensor& t = *tensors[0];
    elements = int64_t{t.n()} * t.c() * t.h() * t.w();
  }
  if (elements != total_) {
    OBRA_LOGE(kTag, "layer:%s has %d values for %lld elements", name_.c_str(), total_,
              static_cast<long long>(elements));
    return 2;
  }
  return 0;
}

void OBRAFma::Apply(const OBRABuff& in, OBRABuff& out) const {
  const int64_t in_stride = OBRABuffFp32::RoundUp8(in.w());
  const int64_t out_stride = OBRABuffFp32::RoundUp8(out.w());
  const float* src = Fp32Data(in);
  float* dst = Fp32Data(out);
  const float* m = multipliers_.data();
  const float* a = addends_.data();
  const int64_t rows = int64_t{out.n()} * out.c() * out.h();
  const int32_t w = out.w();
  // Runs on across rows without a reset, because the arrays are packed while buffer rows lie a
  // padded stride apart. With w = 3, row 1 starts at pair 3 but at element out_stride of the
  // output.
  int64_t e = 0;
  for (int64_t r = 0; r < rows; ++r) {
    const float* x = src + r * in_stride;
    float* y = dst + r * out_stride;
    // Each x[i] is read before y[i] is written, so input and output may be the same buffer.
    for (int32_t i = 0; i < w; ++i, ++e) y[i] = fmaf(x[i], m[e], a[e]);
  }
}

int OBRAFma::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                     const OBRATensorList& inputs, const OBRATensorList& outputs) {
  return ForwardSameShape(*this, kTag, resource, shape_only, inputs, outputs,
                          [&](const OBRABuff& in, OBRABuff& out) { return CheckAndApply(inputs, in, out); });
}

int OBRAFma::ForwardInplace(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                            const OBRATensorList& tensors) {
  return ForwardSameShapeInplace(
      *this, kTag, resource, shape_only, tensors,
      [&](const OBRABuff& in, OBRABuff& out) { return CheckAndApply(tensors, in, out); });
}

int OBRAFma::CheckAndApply(const OBRATensorList& tensors, const OBRABuff& in, OBRABuff& out) const {
  const int ret = CheckTensor(tensors);
  if (ret == 0) Apply(in, out);
  return ret;
}

std::shared_ptr<OBRALayer> create_OBRAFma() { return std::make_shared<OBRAFma>(); }

}  // namespace obra
