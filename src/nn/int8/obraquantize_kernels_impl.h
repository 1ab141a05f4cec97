// The one source of the quantisation row kernels. A kernel unit defines
// OBRA_QUANT_KERNELS_NAME and OBRA_QUANT_KERNELS_GETTER (and optionally
// OBRA_SIMD_FORCE_SCALAR), then includes this file once; everything here
// has internal linkage apart from the getter.
#include <cstdint>

#include "nn/int8/obraquantize.h"
#include "nn/int8/obraquantize_kernels.h"
#include "nn/neon/obra_neon_math.h"
#include "nn/simd/obra_simd.h"

namespace obra {
namespace {

using namespace simd;

inline int8_t NarrowInt8(int32_t v) {
  // Saturating to 16 and then to 8 bits is one clamp to -128..127.
  return static_cast<int8_t>(v > 127 ? 127 : (v < -128 ? -128 : v));
}

// Eight products rounded by vmul_round and narrowed with saturation.
inline void QuantizeGroup(const float* src, const float* scales, int8_t* dst) {
  int32_t lanes[8];
  vst1q_s32(lanes, vmul_round(vld1q_f32(src), vld1q_f32(scales)));
  vst1q_s32(lanes + 4, vmul_round(vld1q_f32(src + 4), vld1q_f32(scales + 4)));
  for (int i = 0; i < 8; ++i) dst[i] = NarrowInt8(lanes[i]);
}

void QuantizeKernel(const float* src, int8_t* dst, float scale, int64_t n) {
  const float s[8] = {scale, scale, scale, scale, scale, scale, scale, scale};
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) QuantizeGroup(src + i, s, dst + i);
  for (; i < n; ++i) dst[i] = float2int8(src[i] * scale);
}

void QuantizeEachKernel(const float* src, int8_t* dst, const float* scales, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) QuantizeGroup(src + i, scales + i, dst + i);
  for (; i < n; ++i) dst[i] = float2int8(src[i] * scales[i]);
}

void DequantizeKernel(const int8_t* src, float* dst, float r, int64_t n) {
  const float32x4_t factor = vdupq_n_f32(r);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    int32_t wide[8];
    for (int k = 0; k < 8; ++k) wide[k] = src[i + k];
    vst1q_f32(dst + i, vmulq_f32(factor, vcvtq_f32_s32(vld1q_s32(wide))));
    vst1q_f32(dst + i + 4, vmulq_f32(factor, vcvtq_f32_s32(vld1q_s32(wide + 4))));
  }
  for (; i < n; ++i) dst[i] = r * static_cast<float>(src[i]);
}

void RangeKernel(const float* p, int64_t n, float& lo, float& hi) {
  int64_t i = 0;
  if (n >= 4) {
    float32x4_t vlo = vdupq_n_f32(lo);
    float32x4_t vhi = vdupq_n_f32(hi);
    for (; i + 4 <= n; i += 4) {
      const float32x4_t x = vld1q_f32(p + i);
      vlo = vminq_f32(vlo, x);
      vhi = vmaxq_f32(vhi, x);
    }
    float l[4];
    float h[4];
    vst1q_f32(l, vlo);
    vst1q_f32(h, vhi);
    for (int k = 0; k < 4; ++k) {
      if (l[k] < lo) lo = l[k];
      if (h[k] > hi) hi = h[k];
    }
  }
  for (; i < n; ++i) {
    if (p[i] < lo) lo = p[i];
    if (p[i] > hi) hi = p[i];
  }
}

}  // namespace

const OBRAQuantKernels& OBRA_QUANT_KERNELS_GETTER() {
  static const OBRAQuantKernels kKernels = {OBRA_QUANT_KERNELS_NAME, QuantizeKernel,
                                            QuantizeEachKernel, DequantizeKernel, RangeKernel};
  return kKernels;
}

}  // namespace obra
