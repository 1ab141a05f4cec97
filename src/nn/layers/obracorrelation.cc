/*
 * Compares two equally sized feature maps patch by patch and writes one output channel for each
 * displacement. The loaders fill six integers and end in CheckParams, on whose limits the shape
 * rule and the loops depend. SyncParamToDev must then give each runtime resource its two bordered
 * tensors, or Forward stops with 6 even when pad_size is 0. Forward has the output prepared,
 * checks that the inputs match, adds the zero border and, outside a shape-only pass, accumulates
 * and scales the sums. GridRadius links the stages: the channel count and the decoding of a
 * channel into a displacement both derive from it.
 */
#include "nn/layers/obracorrelation.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "nn/layers/obra_layer_util.h"
#include "nn/layers/obrapadding.h"
#include "nn/runtime/obrabuff_fp32.h"
#include "nn/runtime/obralog.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

// The correlation shares the convolution family's log tag.
constexpr const char* kTag = "obra.OBRAConvolution";
// Sizes the field table, the token check and the erase in LoadParam, so the three stay in step.
constexpr size_t kValues = 6;
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

// ⌈numerator / stride⌉ with both in single precision, as an int64.
int64_t CeilDivide(int64_t numerator, int32_t stride) {
  // Dividing as floats keeps the fraction: 15 over 2 gives 7.5 and rounds up to 8, where integer
  // division would give 7. The stride must not be zero.
  return static_cast<int64_t>(std::ceil(static_cast<float>(numerator) / static_cast<float>(stride)));
}

}  // namespace

int OBRACorrelation::CheckParams() const {
  // A stride2 of 0 is let through because GridRadius answers 0 for it, leaving a single
  // undisplaced channel. A stride1 of 0 is refused because the shape rule divides by it.
  if (stride1_ < 1 || kernel_size_ < 1 || pad_size_ < 0 || max_displacement_ < 0 || stride2_ < 0) {
    OBRA_LOGE(kTag, "layer:%s has kernel %d displacement %d pad %d strides %d,%d", name_.c_str(),
              kernel_size_, max_displacement_, pad_size_, stride1_, stride2_);
    return 8;
  }
  // The squared grid becomes the output's int32 channel count. A radius of 23169 gives 46339
  // positions per axis and still fits; 23170 gives 46341, whose square is 2147488281, and is
  // refused.
  const int64_t grid = 2 * int64_t{GridRadius()} + 1;
  if (grid * grid > kInt32Max) {
    OBRA_LOGE(kTag, "layer:%s has a displacement grid of %lld positions per axis", name_.c_str(),
              static_cast<long long>(grid));
    return 8;
  }
  return 0;
}

int OBRACorrelation::LoadParamJson(const Json::Value& layer, bool inner_layer) {
  const int ret = OBRALayer::LoadParamJson(layer, inner_layer);
  if (ret != 0) return ret;
  // The chain stops at the first key that fails, so the fields after it keep their earlier values.
  if (!ReadParamInt(layer, "corr_multiply", corr_multiply_) ||
      !ReadParamInt(layer, "kernel_size", kernel_size_) ||
      !ReadParamInt(layer, "max_displacement", max_displacement_) ||
      !ReadParamInt(layer, "pad_size", pad_size_) || !ReadParamInt(layer, "stride1", stride1_) ||
      !ReadParamInt(layer, "stride2", stride2_)) {
    return 8;
  }
  return CheckParams();
}

int OBRACorrelation::LoadParam(OBRATokenList& tokens, bool inner_layer) {
  const int ret = OBRALayer::LoadParam(tokens, inner_layer);
  if (ret != 0) return ret;
  // Tested before a token is indexed, so a short line leaves the six fields and the remaining
  // tokens as they were.
  if (tokens.size() < kValues) {
    OBRA_LOGE(kTag, "layer:%s has %zu of its %zu values", name_.c_str(), tokens.size(), kValues);
    return 8;
  }
  // The order here is the order of the values in the text line; swapping two entries would load
  // each value into the other's field without an error.
  int32_t* fields[kValues] = {&corr_multiply_, &kernel_size_, &max_displacement_,
                              &pad_size_,      &stride1_,     &stride2_};
  // atoi yields 0 for text that is not a number. CheckParams then refuses it for kernel_size and
  // stride1, while the other four fields accept 0.
  for (size_t i = 0; i < kValues; ++i) *fields[i] = std::atoi(tokens[i].c_str());
  tokens.erase(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(kValues));
  return CheckParams();
}

int OBRACorrelation::SyncParamToDev() {
  AddTensorPerResource(net_, padded0_);
  AddTensorPerResource(net_, padded1_);
  return 0;
}

// After this call Forward returns 6 until SyncParamToDev has run again.
int OBRACorrelation::Clear() {
  padded0_.clear();
  padded1_.clear();
  return 0;
}

int OBRACorrelation::GetOutputblobDimension(int32_t /*index*/, OBRABlobDimension_& dim,
                                            const OBRATensorList& inputs) {
  if (inputs.empty() || !inputs[0]) return 8;
  const OBRATensor& input = *inputs[0];
  // The border leaves room for the largest displacement plus half a patch on each side. Width 20,
  // pad 3, displacement 4 and kernel 3 give a border of 5 and 20 + 6 - 10 = 16 columns, hence 8
  // outputs at stride1 2.
  const int64_t border = int64_t{max_displacement_} + (kernel_size_ - 1) / 2;
  const int64_t rows = int64_t{input.h()} + 2 * int64_t{pad_size_} - 2 * border;
  const int64_t cols = int64_t{input.w()} + 2 * int64_t{pad_size_} - 2 * border;
  const int64_t grid = 2 * int64_t{GridRadius()} + 1;
  const int64_t out_h = CeilDivide(rows, stride1_);
  const int64_t out_w = CeilDivide(cols, stride1_);
  // Extents of exactly zero pass and describe an empty output; only negative ones count as too
  // small.
  if (rows < 0 || cols < 0 || out_h > kInt32Max || out_w > kInt32Max || grid * grid > kInt32Max) {
    OBRA_LOGE(kTag, "layer:%s input %dx%d is smaller than its border %lld", name_.c_str(),
              input.w(), input.h(), static_cast<long long>(border));
    return 2;
  }
  dim.n = input.n();
  dim.c = static_cast<int32_t>(grid * grid);
  dim.h = static_cast<int32_t>(out_h);
  dim.w = static_cast<int32_t>(out_w);
  return 0;
}

int OBRACorrelation::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                             const OBRATensorList& inputs, const OBRATensorList& outputs) {
  if (inputs.size() < 2 || !inputs[0] || !inputs[1] || outputs.empty() || !outputs[0]) {
    OBRA_LOGE(kTag, "layer:%s needs two inputs and one output", name_.c_str());
    return 2;
  }
  const OBRATensorList both{inputs[0], inputs[1]};
  int ret = GenerateBlobData(OBRADATATYPE_FP32, resource, shape_only, both, outputs);
  if (ret != 0) {
    OBRA_LOGE(kTag, "gen data failed, ret:%d", ret);
    return ret;
  }
  const OBRATensor& in0 = *inputs[0];
  const OBRATensor& in1 = *inputs[1];
  if (in0.c() != in1.c()) {
    OBRA_LOGE(kTag, "the bot[0]->c:%d, bot[1]->c:%d", in0.c(), in1.c());
    return -1;
  }
  // Input 1 is read at input 0's positions (displaced inside the border):
  // a smaller map would be read past its end.
  if (in0.n() != in1.n() || in0.h() != in1.h() || in0.w() != in1.w()) {
    OBRA_LOGE(kTag, "layer:%s inputs differ: %dx%dx%d and %dx%dx%d", name_.c_str(), in0.n(),
              in0.h(), in0.w(), in1.n(), in1.h(), in1.w());
    return 2;
  }
  OBRATensor& output = *outputs[0];
  std::shared_ptr<OBRABuff> write;
  ret = output.GetDataBuff2Write(OBRADATATYPE_FP32, write);
  if (ret != 0) {
    OBRA_LOGE(kTag, "get data buff to write failed");
    return ret;
  }
  const auto pad0 = padded0_.find(resource);
  const auto pad1 = padded1_.find(resource);
  if (pad0 == padded0_.end() || pad1 == padded1_.end() || !pad0->second || !pad1->second) {
    OBRA_LOGE(kTag, "fatal error, no padding tensor for rtreousrce!!!");
    return 6;
  }
  const OBRATensor* a_tensor = &in0;
  const OBRATensor* b_tensor = &in1;
  // Both maps get the same border, so one pair of coordinates addresses the same place in each.
  if (pad_size_ >= 1) {
    const int32_t p = pad_size_;
    ret = CreateTensorWithConstValueBorder(resource, shape_only, inputs[0], pad0->second, p, p, p, p, 0.f);
    if (ret == 0) {
      ret = CreateTensorWithConstValueBorder(resource, shape_only, inputs[1], pad1->second, p, p, p, p, 0.f);
    }
    if (ret != 0) {
      OBRA_LOGE(kTag, "create padding tensor faild, ret: %d", ret);
      return ret;
    }
    a_tensor = pad0->second.get();
    b_tensor = pad1->second.get();
  }
  if (shape_only) return 0;
  std::shared_ptr<OBRABuff> read_a;
  std::shared_ptr<OBRABuff> read_b;
  ret = a_tensor->GetDataBuff2Read(OBRADATATYPE_FP32, read_a);
  if (ret == 0) ret = b_tensor->GetDataBuff2Read(OBRADATATYPE_FP32, read_b);
  if (ret != 0) {
    OBRA_LOGE(kTag, "get data buff to read failed");
    return ret;
  }

  const int32_t out_h = output.h();
  const int32_t out_w = output.w();
  const int32_t channels_out = output.c();
  const int64_t out_row = OBRABuffFp32::RoundUp8(out_w);
  float* out = Fp32Data(*write);
  // The loops add into the output, so values left from an earlier pass would leak into the sums
  // without this. The size uses the row stride, so the floats after the last column are cleared
  // too.
  std::memset(out, 0, sizeof(float) * static_cast<size_t>(int64_t{output.n()} * channels_out * out_h * out_row));

  const OBRABuff& a = *read_a;
  const OBRABuff& b = *read_b;
  const float* pa = Fp32Data(a);
  const float* pb = Fp32Data(b);
  // Strides come from the buffers actually read: with a border these are wider and higher than in0
  // and in1.
  const int64_t a_row = OBRABuffFp32::RoundUp8(a.w());
  const int64_t b_row = OBRABuffFp32::RoundUp8(b.w());
  const int64_t a_plane = int64_t{a.h()} * a_row;
  const int64_t b_plane = int64_t{b.h()} * b_row;
  const int32_t batch = in0.n();
  const int32_t channels = in0.c();
  const int32_t k = kernel_size_;
  const int32_t d = max_displacement_;
  const int32_t radius = GridRadius();
  const int32_t grid = 2 * radius + 1;
  const int64_t terms = int64_t{k} * k * channels;
  // Turns the sum into a mean: kernel 3 with 64 channels has 576 terms. With no channels the scale
  // is 0, which avoids dividing by zero.
  const float scale = terms > 0 ? 1.f / static_cast<float>(terms) : 0.f;
  const bool multiply = corr_multiply_ == 1;
  for (int32_t y = 0; y < out_h; ++y) {
    for (int32_t x = 0; x < out_w; ++x) {
      // Starting at d keeps the most negative displacement inside the map: GridRadius times
      // stride2 never exceeds d, so x1 + dx is at least 0.
      const int64_t x1 = d + int64_t{stride1_} * x;
      const int64_t y1 = d + int64_t{stride1_} * y;
      for (int32_t n = 0; n < batch; ++n) {
        for (int32_t t = 0; t < channels_out; ++t) {
          // Channels run through the grid row by row, with dx changing fastest. With radius 2 and
          // stride2 2 the grid is 5 wide: channel 7 means dx 0 and dy -2, and channel 12 is the
          // undisplaced centre.
          const int64_t dx = int64_t{t % grid - radius} * stride2_;
          const int64_t dy = int64_t{t / grid - radius} * stride2_;
          float& o = out[((int64_t{n} * channels_out + t) * out_h + y) * out_row + x];
          for (int32_t j = 0; j < k; ++j) {
            // Both pointers stand on channel 0 of patch row j; the innermost loop reaches the
            // other channels by stepping whole planes. Only the second pointer carries the
            // displacement.
            const float* arow = pa + int64_t{n} * channels * a_plane + (y1 + j) * a_row + x1;
            const float* brow = pb + int64_t{n} * channels * b_plane + (y1 + j + dy) * b_row + x1 + dx;
            for (int32_t i = 0; i < k; ++i) {
              for (int32_t ch = 0; ch < channels; ++ch) {
                const float va = arow[ch * a_plane + i];
                const float vb = brow[ch * b_plane + i];
                o += multiply ? va * vb : std::fabs(va - vb);
              }
            }
          }
          o *= scale;
        }
      }
    }
  }
  return 0;
}

std::shared_ptr<OBRALayer> create_OBRACorrelation() {
  return std::make_shared<OBRACorrelation>();
}

}  // namespace obra
