/*
 * Resizes the height and width of a float tensor by blending up to four source pixels into each
 * output pixel. A loader turns the layer's type name into a mode and fills that mode's parameters,
 * from which GetOutputblobDimension derives the output extents. Forward works from the extents of
 * the two buffers and align_corners_, turning their ratio into one Tap per row and per column, so
 * the stored stride and scales do not enter the sampling.
 */
#include "nn/layers/obrabilinearupsample.h"

#include <json/json.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "nn/layers/obra_copy_frame.h"
#include "nn/layers/obra_layer_util.h"
#include "nn/runtime/obralog.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRABilinearUpsample";
constexpr const char* kSizeType = "Bilinearupsampling2Size";
constexpr const char* kStrideType = "Bilinearupsampling";
constexpr int32_t kSizeMode = 0;
constexpr int32_t kStrideMode = 1;

// trunc(v) as an output extent; false for a negative, non-finite or
// out-of-range value.
bool Extent(float v, int32_t& out) {
  const float t = std::trunc(v);
  // Written as a negated range test so that NaN, which fails every comparison, is rejected too.
  // The bound is 2^31, which a float holds exactly, unlike the largest int32_t.
  if (!(t >= 0.f && t < 2147483648.f)) return false;
  out = static_cast<int32_t>(t);
  return true;
}

// One axis of the source position of an output index: the two source
// indices and the weight of the second.
struct Tap {
  int32_t i0;
  int32_t i1;
  float l;
};

// Maps output index o to ratio * o, so index 0 lands on source 0 and the last index on in - 1.
// With in = 3 and five outputs the ratio is 0.5: o = 3 gives s = 1.5, taps 1 and 2, weight 0.5.
// The cap on i0 keeps a product rounded upwards inside the source, and the last pixel is its own
// neighbour.
Tap AlignedTap(float ratio, int32_t o, int32_t in) {
  const float s = ratio * static_cast<float>(o);
  const int32_t i0 = std::min(static_cast<int32_t>(s), in - 1);
  return {i0, i0 < in - 1 ? i0 + 1 : i0, s - std::trunc(s)};
}

// Maps pixel centres: s = (o + 0.5) * ratio - 0.5. With in = 2 and four outputs the ratio is 0.5:
// o = 1 gives s = 0.25, taps 0 and 1, weight 0.25. At o = 0, s is -0.25 and both taps are 0; the
// weights 1.25 and -0.25 still sum to 1, so the border pixel is repeated.
Tap CentredTap(float ratio, int32_t o, int32_t in) {
  const float s =
      static_cast<float>(std::fma(static_cast<double>(o) + 0.5, static_cast<double>(ratio), -0.5));
  const float last = static_cast<float>(in - 1);
  const int32_t i0 = std::min(static_cast<int32_t>(std::trunc(std::max(s, 0.f))), in - 1);
  const int32_t i1 = static_cast<int32_t>(std::trunc(std::min(last, s + 1.f)));
  return {i0, std::max(i1, 0), s - static_cast<float>(i0)};
}

}  // namespace

// JSON leaves out_w_ and out_h_ untouched; while they are 0, GetOutputblobDimension uses the two
// scales.
int OBRABilinearUpsample::LoadParamJson(const Json::Value& layer, bool inner_layer) {
  const int ret = OBRALayer::LoadParamJson(layer, inner_layer);
  if (ret != 0) return ret;
  if (type_ == kSizeType) {
    mode_ = kSizeMode;
    if (!ReadParamFloat(layer, "scale_h", scale_h_) ||
        !ReadParamFloat(layer, "scale_w", scale_w_)) {
      return 8;
    }
  } else if (type_ == kStrideType) {
    mode_ = kStrideMode;
    if (!ReadParamFloat(layer, "stride", stride_)) return 8;
  } else {
    OBRA_LOGE(kTag, "error layer type:%s", type_.c_str());
    return 8;
  }
  int32_t align = 0;
  if (ReadParamInt(layer, "align_corners", align)) align_corners_ = align == 1;
  // The negated comparison also refuses a NaN stride. An infinite one passes here and is stopped
  // by Extent when the output size is computed.
  if (mode_ == kStrideMode && !(stride_ >= 1.f)) {
    OBRA_LOGE(kTag, "layer:%s has stride %f", name_.c_str(), static_cast<double>(stride_));
    return 8;
  }
  return 0;
}

int OBRABilinearUpsample::LoadParam(OBRATokenList& tokens, bool inner_layer) {
  const int ret = OBRALayer::LoadParam(tokens, inner_layer);
  if (ret != 0) return ret;
  size_t needed = 0;
  if (type_ == kSizeType) {
    mode_ = kSizeMode;
    needed = 2;
  } else if (type_ == kStrideType) {
    mode_ = kStrideMode;
    needed = 1;
  } else {
    OBRA_LOGE(kTag, "error layer type:%s", type_.c_str());
    return 8;
  }
  if (tokens.size() < needed) {
    OBRA_LOGE(kTag, "layer:%s has %zu of its %zu values", name_.c_str(), tokens.size(), needed);
    return 8;
  }
  // Width comes before height in the token list. Text that is not a number becomes 0 through atoi;
  // in stride mode atof does the same and the check below rejects it.
  if (mode_ == kSizeMode) {
    out_w_ = std::atoi(tokens[0].c_str());
    out_h_ = std::atoi(tokens[1].c_str());
  } else {
    stride_ = static_cast<float>(std::atof(tokens[0].c_str()));
    if (!(stride_ >= 1.f)) {
      OBRA_LOGE(kTag, "layer:%s has stride %f", name_.c_str(), static_cast<double>(stride_));
      return 8;
    }
  }
  // The optional flag follows the mode's own values: index 2 in size mode, index 1 in stride mode.
  if (tokens.size() > needed) align_corners_ = std::atoi(tokens[needed].c_str()) == 1;
  return 0;
}

int OBRABilinearUpsample::GetOutputblobDimension(int32_t /*index*/, OBRABlobDimension_& dim,
                                                 const OBRATensorList& inputs) {
  if (inputs.empty() || !inputs[0]) return 8;
  const OBRATensor& in = *inputs[0];
  dim.n = in.n();
  dim.c = in.c();
  int32_t h = 0;
  int32_t w = 0;
  bool fits = true;
  // Fractions are dropped: stride 1.5 on a height of 5 gives 7.5, so 7 rows.
  if (mode_ == kStrideMode) {
    fits = Extent(stride_ * static_cast<float>(in.h()), h) &&
           Extent(stride_ * static_cast<float>(in.w()), w);
  } else if (mode_ == kSizeMode) {
    // An explicit size takes precedence; the scales count only when out_w_ and out_h_ are both 0.
    if (out_w_ != 0) {
      h = out_h_;
      w = out_w_;
      fits = h >= 0 && w >= 0;
    } else if (out_h_ != 0) {
      h = out_h_;
      fits = h >= 0;
    } else {
      fits = Extent(scale_h_ * static_cast<float>(in.h()), h) &&
             Extent(scale_w_ * static_cast<float>(in.w()), w);
    }
  } else {
    OBRA_LOGE(kTag, "error mode:%d", mode_);
  }
  if (!fits) {
    OBRA_LOGE(kTag, "layer:%s has no valid output size for %dx%d", name_.c_str(), in.w(), in.h());
    return 2;
  }
  // With an input extent of 0 the taps would be clamped to index -1, so a non-empty output is
  // refused here. An empty output is allowed, as Forward returns before sampling.
  if (h > 0 && w > 0 && (in.h() <= 0 || in.w() <= 0)) {
    OBRA_LOGE(kTag, "layer:%s cannot interpolate an empty %dx%d input", name_.c_str(), in.w(),
              in.h());
    return 2;
  }
  dim.h = h;
  dim.w = w;
  return 0;
}

int OBRABilinearUpsample::Forward(const std::shared_ptr<OBRARTResource>& resource,
                                  bool shape_only, const OBRATensorList& inputs,
                                  const OBRATensorList& outputs) {
  // The output must be a different tensor because later pixels still read source values that an
  // in-place write would have replaced.
  if (inputs.empty() || !inputs[0] || outputs.empty() || !outputs[0] || inputs[0] == outputs[0]) {
    OBRA_LOGE(kTag, "layer:%s needs one input and a separate output", name_.c_str());
    return 2;
  }
  std::shared_ptr<OBRABuff> read;
  std::shared_ptr<OBRABuff> write;
  int ret = GenerateFp32Buffers(*this, kTag, resource, shape_only, inputs, outputs, read, write);
  if (ret != 0 || shape_only) return ret;
  const OBRABuff& in = *read;
  OBRABuff& out = *write;
  const int32_t hi = in.h();
  const int32_t wi = in.w();
  const int32_t ho = out.h();
  const int32_t wo = out.w();
  if (ho == 0 || wo == 0) return 0;
  const float* src = Fp32Data(in);
  float* dst = Fp32Data(out);
  const bool align = align_corners_;
  // The ratios come from the real extents, not the stride: 5 rows stretched to 7 use 5/7 when
  // centred and 4/6 when aligned. An axis with a single output keeps ratio 0, which selects the
  // first source index and, when aligned, avoids dividing by ho - 1 = 0.
  float ry = 0.f;
  float rx = 0.f;
  if (align) {
    if (ho >= 2) ry = static_cast<float>(hi - 1) / static_cast<float>(ho - 1);
    if (wo >= 2) rx = static_cast<float>(wi - 1) / static_cast<float>(wo - 1);
  } else {
    if (ho >= 2) ry = static_cast<float>(hi) / static_cast<float>(ho);
    if (wo >= 2) rx = static_cast<float>(wi) / static_cast<float>(wo);
  }
  for (int32_t n = 0; n < out.n(); ++n) {
    for (int32_t c = 0; c < out.c(); ++c) {
      for (int32_t y = 0; y < ho; ++y) {
        const Tap ty = align ? AlignedTap(ry, y, hi) : CentredTap(ry, y, hi);
        const float* r0 = src + Fp32Index(in, n, c, ty.i0, 0);
        const float* r1 = src + Fp32Index(in, n, c, ty.i1, 0);
        float* row = dst + Fp32Index(out, n, c, y, 0);
        for (int32_t x = 0; x < wo; ++x) {
          const Tap tx = align ? AlignedTap(rx, x, wi) : CentredTap(rx, x, wi);
          const float lx = tx.l;
          const float top = std::fmaf(r0[tx.i1], lx, r0[tx.i0] * (1.f - lx));
          const float bottom = std::fmaf(r1[tx.i1], lx, r1[tx.i0] * (1.f - lx));
          // Both forms compute top * (1 - l) + bottom * l, for example 10 and 20 at l = 0.25 give
          // 12.5. They round at different steps, so merging them could change the last bits of one
          // mapping's results.
          row[x] = align ? std::fmaf(bottom, ty.l, std::fmaf(-ty.l, top, top))
                         : std::fmaf(bottom, ty.l, top * (1.f - ty.l));
        }
      }
    }
  }
  return 0;
}

std::shared_ptr<OBRALayer> create_OBRABilinearUpsample() {
  return std::make_shared<OBRABilinearUpsample>();
}

}  // namespace obra
