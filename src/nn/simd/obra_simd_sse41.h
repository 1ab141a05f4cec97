// SSE4.1 + FMA backend of obra::simd, for translation units built with those
// target flags only. Each operation is corrected to the Arm result where the
// x86 instruction differs (max/min with NaN or signed zeros, float -> int32
// conversion, the reciprocal step with infinity times zero, the reciprocal
// estimate). Pure functions; any thread. Included only through
// nn/simd/obra_simd.h.
#pragma once

#include <immintrin.h>

namespace obra::simd {
inline namespace OBRA_SIMD_NS {

using float32x4_t = __m128;
using int32x4_t = __m128i;
using uint32x4_t = __m128i;
struct float32x4x2_t {
  __m128 val[2];
};
struct float32x4x4_t {
  __m128 val[4];
};

inline int32x4l_t ToLanes(int32x4_t a) {
  int32x4l_t r;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(r.v), a);
  return r;
}
inline int32x4_t FromLanes(int32x4l_t a) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(a.v));
}

inline float32x4_t vld1q_f32(const float* p) { return _mm_loadu_ps(p); }
inline void vst1q_f32(float* p, float32x4_t a) { _mm_storeu_ps(p, a); }
inline int32x4_t vld1q_s32(const int32_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void vst1q_s32(int32_t* p, int32x4_t a) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), a);
}
inline uint32x4_t vld1q_u32(const uint32_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void vst1q_u32(uint32_t* p, uint32x4_t a) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), a);
}
inline float32x4_t vdupq_n_f32(float x) { return _mm_set1_ps(x); }
inline int32x4_t vdupq_n_s32(int32_t x) { return _mm_set1_epi32(x); }
inline uint32x4_t vdupq_n_u32(uint32_t x) { return _mm_set1_epi32(static_cast<int32_t>(x)); }

inline float32x4_t vaddq_f32(float32x4_t a, float32x4_t b) { return _mm_add_ps(a, b); }
inline float32x4_t vsubq_f32(float32x4_t a, float32x4_t b) { return _mm_sub_ps(a, b); }
inline float32x4_t vmulq_f32(float32x4_t a, float32x4_t b) { return _mm_mul_ps(a, b); }
inline float32x4_t vfmaq_f32(float32x4_t a, float32x4_t b, float32x4_t c) {
  return _mm_fmadd_ps(b, c, a);
}
// a - b·c as a + (-b)·c, so a NaN in b comes back negated as on Arm.
inline float32x4_t vfmsq_f32(float32x4_t a, float32x4_t b, float32x4_t c) {
  return _mm_fmadd_ps(
      _mm_xor_ps(b, _mm_castsi128_ps(_mm_set1_epi32(static_cast<int32_t>(0x80000000u)))), c, a);
}

namespace detail {
// For lanes where a or b is NaN: a when it is NaN, else b, quietened.
inline __m128 NaNOf(__m128 a, __m128 b) {
  const __m128 pick = _mm_blendv_ps(b, a, _mm_cmpunord_ps(a, a));
  return _mm_or_ps(pick, _mm_castsi128_ps(_mm_set1_epi32(0x00400000)));
}
}  // namespace detail

// Selects by comparison rather than maxps/minps: those flush a subnormal
// operand when the thread has denormals-are-zero set, the comparison form
// gives the scalar backend's bits in every mode.
inline float32x4_t vmaxq_f32(float32x4_t a, float32x4_t b) {
  __m128 r = _mm_blendv_ps(b, a, _mm_cmpgt_ps(a, b));
  r = _mm_blendv_ps(r, _mm_and_ps(a, b), _mm_cmpeq_ps(a, b));  // max(-0, +0) = +0
  return _mm_blendv_ps(r, detail::NaNOf(a, b), _mm_cmpunord_ps(a, b));
}
inline float32x4_t vminq_f32(float32x4_t a, float32x4_t b) {
  __m128 r = _mm_blendv_ps(b, a, _mm_cmplt_ps(a, b));
  r = _mm_blendv_ps(r, _mm_or_ps(a, b), _mm_cmpeq_ps(a, b));  // min(-0, +0) = -0
  return _mm_blendv_ps(r, detail::NaNOf(a, b), _mm_cmpunord_ps(a, b));
}
inline float32x4_t vabsq_f32(float32x4_t a) {
  return _mm_and_ps(a, _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF)));
}
inline float32x4_t vnegq_f32(float32x4_t a) {
  return _mm_xor_ps(a, _mm_castsi128_ps(_mm_set1_epi32(static_cast<int32_t>(0x80000000u))));
}

inline uint32x4_t vcgtq_f32(float32x4_t a, float32x4_t b) {
  return _mm_castps_si128(_mm_cmpgt_ps(a, b));
}
inline uint32x4_t vcgeq_f32(float32x4_t a, float32x4_t b) {
  return _mm_castps_si128(_mm_cmpge_ps(a, b));
}
inline uint32x4_t vceqq_f32(float32x4_t a, float32x4_t b) {
  return _mm_castps_si128(_mm_cmpeq_ps(a, b));
}
inline uint32x4_t vcgtq_s32(int32x4_t a, int32x4_t b) { return _mm_cmpgt_epi32(a, b); }
inline float32x4_t vbslq_f32(uint32x4_t m, float32x4_t b, float32x4_t c) {
  const __m128 mask = _mm_castsi128_ps(m);
  return _mm_or_ps(_mm_and_ps(mask, b), _mm_andnot_ps(mask, c));
}
inline int32x4_t vbslq_s32(uint32x4_t m, int32x4_t b, int32x4_t c) {
  return _mm_or_si128(_mm_and_si128(m, b), _mm_andnot_si128(m, c));
}
inline uint32x4_t vandq_u32(uint32x4_t a, uint32x4_t b) { return _mm_and_si128(a, b); }
inline uint32x4_t vorrq_u32(uint32x4_t a, uint32x4_t b) { return _mm_or_si128(a, b); }
inline uint32x4_t veorq_u32(uint32x4_t a, uint32x4_t b) { return _mm_xor_si128(a, b); }
inline uint32x4_t vmvnq_u32(uint32x4_t a) { return _mm_xor_si128(a, _mm_set1_epi32(-1)); }

inline uint32x4_t vreinterpretq_u32_f32(float32x4_t a) { return _mm_castps_si128(a); }
inline float32x4_t vreinterpretq_f32_u32(uint32x4_t a) { return _mm_castsi128_ps(a); }
inline int32x4_t vreinterpretq_s32_f32(float32x4_t a) { return _mm_castps_si128(a); }
inline float32x4_t vreinterpretq_f32_s32(int32x4_t a) { return _mm_castsi128_ps(a); }
inline uint32x4_t vreinterpretq_u32_s32(int32x4_t a) { return a; }
inline int32x4_t vreinterpretq_s32_u32(uint32x4_t a) { return a; }

// Truncation toward zero, saturating; NaN gives 0.
inline int32x4_t vcvtq_s32_f32(float32x4_t a) {
  __m128i r = _mm_cvttps_epi32(a);  // 0x80000000 when out of range or NaN
  const __m128 big = _mm_cmpge_ps(a, _mm_set1_ps(2147483648.0f));
  r = _mm_blendv_epi8(r, _mm_set1_epi32(0x7FFFFFFF), _mm_castps_si128(big));
  return _mm_and_si128(r, _mm_castps_si128(_mm_cmpord_ps(a, a)));
}
inline float32x4_t vcvtq_f32_s32(int32x4_t a) { return _mm_cvtepi32_ps(a); }
inline int32x4_t vaddq_s32(int32x4_t a, int32x4_t b) { return _mm_add_epi32(a, b); }
inline int32x4_t vsubq_s32(int32x4_t a, int32x4_t b) { return _mm_sub_epi32(a, b); }
inline int32x4_t vshlq_n_s32(int32x4_t a, int n) { return _mm_sll_epi32(a, _mm_cvtsi32_si128(n)); }

// The Arm reciprocal estimate, bit for bit: the table path for normal
// operands whose result is normal, the full model for any other lane.
inline float32x4_t vrecpeq_f32(float32x4_t a) {
  const __m128i bits = _mm_castps_si128(a);
  const __m128i exponent = _mm_and_si128(_mm_srli_epi32(bits, 23), _mm_set1_epi32(0xFF));
  const __m128i special = _mm_or_si128(_mm_cmpeq_epi32(exponent, _mm_setzero_si128()),
                                       _mm_cmpgt_epi32(exponent, _mm_set1_epi32(252)));
  if (_mm_movemask_epi8(special) != 0) {
    alignas(16) uint32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), bits);
    for (uint32_t& lane : lanes) lane = FrecpeBits(lane);
    return _mm_castsi128_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(lanes)));
  }
  const __m128i index = _mm_and_si128(_mm_srli_epi32(bits, 15), _mm_set1_epi32(0xFF));
  const __m128i estimate = _mm_setr_epi32(kFrecpeTable.bits[_mm_extract_epi32(index, 0)],
                                          kFrecpeTable.bits[_mm_extract_epi32(index, 1)],
                                          kFrecpeTable.bits[_mm_extract_epi32(index, 2)],
                                          kFrecpeTable.bits[_mm_extract_epi32(index, 3)]);
  const __m128i sign = _mm_and_si128(bits, _mm_set1_epi32(static_cast<int32_t>(0x80000000u)));
  const __m128i result_exp = _mm_slli_epi32(_mm_sub_epi32(_mm_set1_epi32(253), exponent), 23);
  return _mm_castsi128_ps(
      _mm_or_si128(_mm_or_si128(sign, result_exp), _mm_slli_epi32(estimate, 15)));
}
// The Arm reciprocal step: 2 - a·b with one rounding; infinity times zero
// gives exactly 2.
inline float32x4_t vrecpsq_f32(float32x4_t a, float32x4_t b) {
  const __m128 two = _mm_set1_ps(2.0f);
  const __m128 r = _mm_fmadd_ps(vnegq_f32(a), b, two);  // a NaN in a comes back negated
  const __m128 inf = _mm_set1_ps(std::numeric_limits<float>::infinity());
  const __m128 zero = _mm_setzero_ps();
  const __m128 a_inf = _mm_cmpeq_ps(vabsq_f32(a), inf);
  const __m128 b_inf = _mm_cmpeq_ps(vabsq_f32(b), inf);
  const __m128 special =
      _mm_or_ps(_mm_and_ps(a_inf, _mm_cmpeq_ps(b, zero)), _mm_and_ps(_mm_cmpeq_ps(a, zero), b_inf));
  return _mm_blendv_ps(r, two, special);
}

}  // namespace OBRA_SIMD_NS
}  // namespace obra::simd
