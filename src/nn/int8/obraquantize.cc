/*
 * Does the arithmetic between float32 and int8 buffers and derives a scale from data. The plain
 * entry points ask OBRADevInfo whether to use the scalar loops here or the row kernels of
 * OBRAActiveQuantKernels. Whole buffers are walked by ForEachRow with the strides of Int8Row and
 * Fp32Row, which differ for the same width. The range searches start from an inverted lo and hi,
 * widen them over the data and end in ChooseQuantizationParams.
 */
#include "nn/int8/obraquantize.h"

#include <cmath>

#include "nn/int8/obraquantize_kernels.h"
#include "nn/runtime/obrabuff.h"
#include "nn/runtime/obradevinfo.h"
#include "nn/runtime/obralog.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

constexpr float kFloatMax = 3.4028235e38f;

// Row stride in elements, the width rounded up to a multiple of 32: 32 stays 32 and 33 becomes 64.
inline int64_t Int8Row(const OBRABuff& b) { return (int64_t{b.w()} + 31) & ~int64_t{31}; }
// Also counted in elements, not bytes: width 9 becomes 16 floats. Eight floats are 32 bytes, so
// both types pad to the same byte multiple.
inline int64_t Fp32Row(const OBRABuff& b) { return (int64_t{b.w()} + 7) & ~int64_t{7}; }

// Calls row(plane_row_index) for every (n, c, h) row of `b`, n outermost.
template <typename Row>
void ForEachRow(const OBRABuff& b, Row row) {
  // Widened before the first multiplication so that a large shape does not overflow 32 bits. A
  // dimension of 0 gives no rows.
  const int64_t rows = int64_t{b.n()} * b.c() * b.h();
  for (int64_t r = 0; r < rows; ++r) row(r);
}

// Scalar and vector walks of the tensor overload share this frame.
template <typename Range>
int TensorRange(const std::shared_ptr<OBRATensor>& tensor, float& scale, Range range) {
  std::shared_ptr<OBRABuff> buff;
  const int ret = tensor ? tensor->GetDataBuff(OBRADATATYPE_FP32, buff) : 6;
  if (ret != 0 || !buff) {
    OBRA_LOGE("StatisticsRange", "gen buff to read failed, ret:%d", ret != 0 ? ret : 6);
    return ret != 0 ? ret : 6;
  }
  float lo = kFloatMax;
  float hi = -kFloatMax;
  const float* data = static_cast<const float*>(buff->data());
  const int64_t stride = Fp32Row(*buff);
  // lo and hi are captured by reference and carried from row to row, so range must update them and
  // not reset them.
  ForEachRow(*buff, [&](int64_t r) { range(data + r * stride, buff->w(), lo, hi); });
  ChooseQuantizationParams(lo, hi, scale);
  return 0;
}

// The two tests are independent because one element may set both ends: for the single value 3, an
// else would leave hi at its starting value. NaN fails both comparisons and is passed over.
void ScalarRange(const float* p, int64_t n, float& lo, float& hi) {
  for (int64_t i = 0; i < n; ++i) {
    if (p[i] < lo) lo = p[i];
    if (p[i] > hi) hi = p[i];
  }
}

}  // namespace

int8_t float2int8(float v) {
  const float r = std::round(v);  // halves away from zero
  // The clamps come before the cast, as converting a float outside the int8 range is undefined.
  // NaN fails both comparisons and falls through to its own test. 2.5 gives 3, -2.5 gives -3 and
  // 200 gives 127.
  if (r > 127.f) return 127;
  if (r < -128.f) return -128;
  if (std::isnan(r)) return 0;
  return static_cast<int8_t>(r);
}

int32_t float2int32(float v) {
  const float r = std::round(v);
  // 2147483647 has no exact float, so the upper bound is 2^31 itself and needs >=. The lower bound
  // -2^31 does fit in int32, hence the strict <.
  if (r >= 2147483648.0f) return 2147483647;
  if (r < -2147483648.0f) return static_cast<int32_t>(-2147483647 - 1);
  if (std::isnan(r)) return 0;
  return static_cast<int32_t>(r);
}

void ChooseQuantizationParams(float min, float max, float& scale) {
  // fmax returns the other operand when one is NaN, so m is NaN only if both ends are.
  const float m = std::fmax(std::fabs(min), std::fabs(max));
  const double wide = m;
  // The negated comparison also catches NaN. The fallback equals 127 / 0.0001, so the scale does
  // not jump at the threshold. For min -2 and max 0.5, m is 2 and the scale 63.5.
  if (!(wide >= 0.0001)) {
    scale = 1270000.0f;
    return;
  }
  scale = 127.0f / m;
}

int StatisticsRange(const std::shared_ptr<OBRATensor>& tensor, float& scale) {
  if (OBRADevInfo::IsSupportNEON()) return StatisticsRangeNEON(tensor, scale);
  return TensorRange(tensor, scale, ScalarRange);
}

int StatisticsRange(const float* p, int n, float& scale) {
  if (OBRADevInfo::IsSupportNEON()) return StatisticsRangeNEON(p, n, scale);
  return StatisticsRangeScalar(p, n, scale);
}

int StatisticsRangeScalar(const float* p, int n, float& scale) {
  float lo = kFloatMax;
  float hi = -kFloatMax;
  ScalarRange(p, n, lo, hi);
  ChooseQuantizationParams(lo, hi, scale);
  return 0;
}

int Quantize(const OBRABuff& src, OBRABuff& dst, float scale) {
  if (OBRADevInfo::IsSupportNEON()) return QuantizeNEON(src, dst, scale);
  return QuantizeScalar(src, dst, scale);
}

int QuantizeScalar(const OBRABuff& src, OBRABuff& dst, float scale) {
  const float* in = static_cast<const float*>(src.data());
  int8_t* out = static_cast<int8_t*>(dst.data());
  const int64_t in_stride = Fp32Row(src);
  const int64_t out_stride = Int8Row(dst);
  const int32_t w = src.w();
  // Only the strides come from both buffers; the row count and width are src's, so dst must be at
  // least as large. At width 20, src advances 24 floats per row and dst 32 bytes.
  ForEachRow(src, [&](int64_t r) {
    const float* x = in + r * in_stride;
    int8_t* y = out + r * out_stride;
    for (int32_t i = 0; i < w; ++i) y[i] = float2int8(x[i] * scale);
  });
  return 0;
}

int Dequantize(const OBRABuff& src, OBRABuff& dst, float scale) {
  if (OBRADevInfo::IsSupportNEON()) return DequantizeNEON(src, dst, scale);
  return DequantizeScalar(src, dst, scale);
}

int DequantizeScalar(const OBRABuff& src, OBRABuff& dst, float scale) {
  const int8_t* in = static_cast<const int8_t*>(src.data());
  float* out = static_cast<float*>(dst.data());
  const int64_t in_stride = Int8Row(src);
  const int64_t out_stride = Fp32Row(dst);
  const int32_t w = src.w();
  // Multiplying by one reciprocal, as DequantizeNEON does, keeps the two paths rounding alike;
  // dividing each element could differ in the last bit. A scale of 0 would make r infinite, so
  // callers must refuse it first.
  const float r = 1.0f / scale;
  ForEachRow(src, [&](int64_t row) {
    const int8_t* x = in + row * in_stride;
    float* y = out + row * out_stride;
    for (int32_t i = 0; i < w; ++i) y[i] = r * static_cast<float>(x[i]);
  });
  return 0;
}

int StatisticsRangeNEON(const std::shared_ptr<OBRATensor>& tensor, float& scale) {
  return TensorRange(tensor, scale, OBRAActiveQuantKernels().range);
}

int StatisticsRangeNEON(const float* p, int n, float& scale) {
  float lo = kFloatMax;
  float hi = -kFloatMax;
  OBRAActiveQuantKernels().range(p, n, lo, hi);
  ChooseQuantizationParams(lo, hi, scale);
  return 0;
}

int QuantizeNEON(const OBRABuff& src, OBRABuff& dst, float scale) {
  // Fetched once, so every row of this call goes through the same kernel set.
  const auto quantize = OBRAActiveQuantKernels().quantize;
  const float* in = static_cast<const float*>(src.data());
  int8_t* out = static_cast<int8_t*>(dst.data());
  const int64_t in_stride = Fp32Row(src);
  const int64_t out_stride = Int8Row(dst);
  ForEachRow(src, [&](int64_t r) { quantize(in + r * in_stride, out + r * out_stride, scale, src.w()); });
  return 0;
}

int DequantizeNEON(const OBRABuff& src, OBRABuff& dst, float scale) {
  const auto dequantize = OBRAActiveQuantKernels().dequantize;
  const int8_t* in = static_cast<const int8_t*>(src.data());
  float* out = static_cast<float*>(dst.data());
  const int64_t in_stride = Int8Row(src);
  const int64_t out_stride = Fp32Row(dst);
  const float r = 1.0f / scale;
  ForEachRow(src, [&](int64_t row) {
    dequantize(in + row * in_stride, out + row * out_stride, r, src.w());
  });
  return 0;
}

void QuantizeBuffNEON(const float* src, int8_t* dst, float scale, int n) {
  OBRAActiveQuantKernels().quantize(src, dst, scale, n);
}

// scales is read in step with src and must hold at least n entries.
void QuantizeBuffNEON(const float* src, int8_t* dst, const float* scales, int n) {
  OBRAActiveQuantKernels().quantize_each(src, dst, scales, n);
}

}  // namespace obra
