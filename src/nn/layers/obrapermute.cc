#include "nn/layers/obrapermute.h"

#include <json/json.h>

#include <cstdlib>

#include "nn/layers/obra_copy_frame.h"
#include "nn/layers/obra_layer_util.h"
#include "nn/runtime/obralog.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRAPermute";

bool IsAxis(int32_t axis) { return axis >= 0 && axis < 3; }

}  // namespace

int OBRAPermute::CheckAxes() const {
  // A negative axis would index outside the input: refuse it like one of 3
  // or more.
  if (!IsAxis(c_dim_) || !IsAxis(w_dim_) || !IsAxis(h_dim_)) {
    OBRA_LOGE(kTag, "layer:%s axes out of range, w_dim:%d h_dim:%d c_dim:%d", name_.c_str(),
              w_dim_, h_dim_, c_dim_);
    return 8;
  }
  return 0;
}

int OBRAPermute::CheckLoadedAxes() const {
  const int ret = CheckAxes();
  if (ret != 0) return ret;
  // A model's three output axes must take the three input axes once each: a
  // repeated axis copies one axis into two and reads only row 0 of the third.
  if (c_dim_ == w_dim_ || c_dim_ == h_dim_ || w_dim_ == h_dim_) {
    OBRA_LOGE(kTag, "layer:%s axes are not a permutation, w_dim:%d h_dim:%d c_dim:%d",
              name_.c_str(), w_dim_, h_dim_, c_dim_);
    return 8;
  }
  return 0;
}

int OBRAPermute::LoadParamJson(const Json::Value& layer, bool inner_layer) {
  const int ret = OBRALayer::LoadParamJson(layer, inner_layer);
  if (ret != 0) return ret;
  if (!ReadParamInt(layer, "w_dim", w_dim_) || !ReadParamInt(layer, "h_dim", h_dim_) ||
      !ReadParamInt(layer, "c_dim", c_dim_)) {
    return 8;
  }
  return CheckLoadedAxes();
}

int OBRAPermute::LoadParam(OBRATokenList& tokens, bool inner_layer) {
  const int ret = OBRALayer::LoadParam(tokens, inner_layer);
  if (ret != 0) return ret;
  if (tokens.size() != 3) return 8;
  w_dim_ = std::atoi(tokens[0].c_str());
  h_dim_ = std::atoi(tokens[1].c_str());
  c_dim_ = std::atoi(tokens[2].c_str());
  return CheckLoadedAxes();
}

int32_t OBRAPermute::GetDimSize(int32_t axis, const OBRATensor& tensor) const {
  switch (axis) {
    case 0:
      return tensor.c();
    case 1:
      return tensor.h();
    case 2:
      return tensor.w();
    default:
      return -1;
  }
}

int OBRAPermute::GetOutputblobDimension(int32_t /*index*/, OBRABlobDimension_& dim,
                                        const OBRATensorList& inputs) {
  if (inputs.empty() || !inputs[0]) return 8;
  // Fields set by hand (not through a loader) are checked here too.
  if (CheckAxes() != 0) return 2;
  const OBRATensor& in = *inputs[0];
  dim.n = in.n();
  dim.c = GetDimSize(c_dim_, in);
  dim.h = GetDimSize(h_dim_, in);
  dim.w = GetDimSize(w_dim_, in);
  return 0;
}

int OBRAPermute::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                         const OBRATensorList& inputs, const OBRATensorList& outputs) {
  std::shared_ptr<OBRABuff> read;
  std::shared_ptr<OBRABuff> write;
  const int ret =
      PrepareCopyFrame(*this, kTag, resource, shape_only, inputs, outputs, read, write);
  if (ret != 0 || shape_only) return ret;
  const OBRABuff& in = *read;
  OBRABuff& out = *write;
  const float* src = Fp32Data(in);
  float* dst = Fp32Data(out);
  for (int32_t n = 0; n < out.n(); ++n) {
    for (int32_t c = 0; c < out.c(); ++c) {
      for (int32_t h = 0; h < out.h(); ++h) {
        float* row = dst + Fp32Index(out, n, c, h, 0);
        for (int32_t w = 0; w < out.w(); ++w) {
          // Input index per axis (0 c, 1 h, 2 w); a later assignment wins
          // when two parameters name the same axis, an unnamed axis stays 0.
          int32_t at[3] = {0, 0, 0};
          at[w_dim_] = w;
          at[h_dim_] = h;
          at[c_dim_] = c;
          row[w] = src[Fp32Index(in, n, at[0], at[1], at[2])];
        }
      }
    }
  }
  return 0;
}

std::shared_ptr<OBRALayer> create_OBRAPermute() { return std::make_shared<OBRAPermute>(); }

}  // namespace obra
