// Four-lane vector math of the vectorised layers: the exponential
// `exp256_f32`, the rounding multiply `vmul_round` and the logistic function
// the vectorised Sigmoid uses. Each is defined for the obra::simd backend of
// the including translation unit (see nn/simd/obra_simd.h). Pure functions;
// any thread.
#pragma once

#include "nn/simd/obra_simd.h"

namespace obra {
inline namespace OBRA_SIMD_NS {

namespace neon_math {

inline simd::float32x4_t FloatBits(uint32_t bits) {
  using namespace simd;
  return vreinterpretq_f32_u32(vdupq_n_u32(bits));
}
// The float whose bit pattern is (n << 23) + the bits of 1.0: 2^n for n in
// -126..127, 0 at n = -127.
inline simd::float32x4_t PowerOfTwo(simd::int32x4_t n) {
  using namespace simd;
  return vreinterpretq_f32_s32(vaddq_s32(vshlq_n_s32(n, 23), vdupq_n_s32(0x3F800000)));
}
inline simd::float32x4_t ClampExpInput(simd::float32x4_t x) {
  using namespace simd;
  x = vminq_f32(x, FloatBits(0x42B0C0A5u));  // 88.3762589
  return vmaxq_f32(x, FloatBits(0xC2B0C0A5u));
}
// The degree-5 polynomial of both exponentials, Horner steps fused.
inline simd::float32x4_t ExpPolynomial(simd::float32x4_t v) {
  using namespace simd;
  float32x4_t p = vfmaq_f32(FloatBits(0x3AB743CEu), FloatBits(0x39506967u), v);
  p = vfmaq_f32(FloatBits(0x3C088908u), p, v);
  p = vfmaq_f32(FloatBits(0x3D2AA9C1u), p, v);
  p = vfmaq_f32(FloatBits(0x3E2AAAAAu), p, v);
  return vfmaq_f32(vdupq_n_f32(0.5f), p, v);
}

}  // namespace neon_math

// e^x per lane: clamped to ±88.3762589, x·log2(e) rounded half away from
// zero to n, remainder r = x - n·ln2 (one fused step), e^r - 1 from the
// polynomial, scaled by 2^n. exp256_f32(0) is exactly 1; large inputs give
// about 2.406e38, inputs at or below about -87.68 give 0.
inline simd::float32x4_t exp256_f32(simd::float32x4_t x) {
  using namespace simd;
  x = neon_math::ClampExpInput(x);
  float32x4_t f = vmulq_f32(x, neon_math::FloatBits(0x3FB8AA3Bu));
  const float32x4_t half = vdupq_n_f32(0.5f);
  f = vbslq_f32(vcgtq_f32(f, vdupq_n_f32(0.0f)), vaddq_f32(f, half), vsubq_f32(f, half));
  const int32x4_t n = vcvtq_s32_f32(f);
  const float32x4_t r = vfmsq_f32(x, vcvtq_f32_s32(n), neon_math::FloatBits(0x3F317218u));
  const float32x4_t p = neon_math::ExpPolynomial(r);
  const float32x4_t y = vfmaq_f32(r, p, vmulq_f32(r, r));
  const float32x4_t s = neon_math::PowerOfTwo(n);
  return vfmaq_f32(s, s, y);
}

// a·b per lane rounded to the nearest integer, halves away from zero,
// saturating at the int32 range; NaN gives 0.
inline simd::int32x4_t vmul_round(simd::float32x4_t a, simd::float32x4_t b) {
  using namespace simd;
  float32x4_t p = vmulq_f32(b, a);
  const float32x4_t half = vdupq_n_f32(0.5f);
  p = vbslq_f32(vcgtq_f32(p, vdupq_n_f32(0.0f)), vaddq_f32(p, half), vsubq_f32(p, half));
  return vcvtq_s32_f32(p);
}

// The vectorised logistic function 1 / (1 + E(-x)), E being the exponential
// with the high/low split of ln 2, the reciprocal the 8-bit estimate refined
// once by the reciprocal step. Sigmoid(0) = 0.49999809; above about 16.6 the
// result is 1 - 2^-18.
inline simd::float32x4_t SigmoidLanes(simd::float32x4_t x) {
  using namespace simd;
  float32x4_t v = neon_math::ClampExpInput(vnegq_f32(x));
  const float32x4_t f = vfmaq_f32(vdupq_n_f32(0.5f), v, neon_math::FloatBits(0x3FB8AA3Bu));
  float32x4_t t = vcvtq_f32_s32(vcvtq_s32_f32(f));
  // floor: one less where truncation went up.
  const float32x4_t one = vdupq_n_f32(1.0f);
  t = vsubq_f32(t, vreinterpretq_f32_u32(vandq_u32(vcgtq_f32(t, f), vreinterpretq_u32_f32(one))));
  v = vfmsq_f32(v, t, neon_math::FloatBits(0x3F318000u));
  v = vfmaq_f32(v, t, neon_math::FloatBits(0x395E8083u));
  const float32x4_t z = vmulq_f32(v, v);
  const float32x4_t p = neon_math::ExpPolynomial(v);
  const float32x4_t q = vfmaq_f32(vaddq_f32(v, one), p, z);
  const float32x4_t scale = neon_math::PowerOfTwo(vcvtq_s32_f32(t));
  const float32x4_t d = vfmaq_f32(one, scale, q);
  const float32x4_t r0 = vrecpeq_f32(d);
  return vmulq_f32(r0, vrecpsq_f32(d, r0));
}

}  // inline namespace OBRA_SIMD_NS
}  // namespace obra
