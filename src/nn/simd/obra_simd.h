// obra::simd: the four-lane vector operations the vectorised layers are
// written in, under the Arm Advanced SIMD names and with Arm results:
//   - vmaxq/vminq propagate a NaN (the first NaN operand, quietened) and order
//     -0 below +0;
//   - float -> int32 conversion truncates, saturates and gives 0 for NaN;
//   - only vfmaq/vfmsq and the reciprocal step (2 - a·b) are fused; vmlaq and
//     everything else round after each operation;
//   - vrecpeq is the bit-exact 8-bit Arm estimate (never x86 rcpps).
// NaN payloads of plain arithmetic follow the host's floating-point unit (with
// several NaN operands the host picks the survivor), and so does the
// thread's subnormal flushing mode; the backends agree with each other in
// every mode.
//
// Backends: on arm64 the names are the compiler's own <arm_neon.h>. On x86 a
// translation unit built with SSE4.1 and FMA gets the SSE backend, any other
// the scalar one (or define OBRA_SIMD_FORCE_SCALAR first); each lives in its
// own inline namespace, so one kernel source compiled both ways links into
// one program. Both backends give the same bits for every operation.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>

#if defined(__aarch64__) && !defined(OBRA_SIMD_FORCE_SCALAR)

#include <arm_neon.h>
#define OBRA_SIMD_NEON 1
#define OBRA_SIMD_NS neon
namespace obra::simd {
inline namespace neon {
// The compiler's own types and operations; callers name the operations
// unqualified after `using namespace obra::simd`.
using ::float32x4_t;
using ::float32x4x2_t;
using ::float32x4x4_t;
using ::int16x4_t;
using ::int16x8_t;
using ::int32x4_t;
using ::int8x16_t;
using ::int8x8_t;
using ::uint32x4_t;
}  // namespace neon
}  // namespace obra::simd

#else

#include <cmath>
#include <cstring>
#include <limits>

// Everything below lives in the backend's inline namespace, the shared
// helpers included: a unit built with wider instructions must never lend its
// copy of an inline function to the scalar twin.
#if defined(__SSE4_1__) && defined(__FMA__) && !defined(OBRA_SIMD_FORCE_SCALAR)
#define OBRA_SIMD_SSE41 1
#define OBRA_SIMD_NS sse41
#else
#define OBRA_SIMD_SCALAR 1
#define OBRA_SIMD_NS scalar
#endif

#include "nn/simd/obra_simd_frecpe.h"
#include "nn/simd/obra_simd_lanes.h"

#if defined(OBRA_SIMD_SSE41)
#include "nn/simd/obra_simd_sse41.h"
#else
#include "nn/simd/obra_simd_scalar.h"
#endif

namespace obra::simd {
inline namespace OBRA_SIMD_NS {

// ---- operations written once over the backend's primitives

inline float32x4_t vmlaq_f32(float32x4_t a, float32x4_t b, float32x4_t c) {
  return vaddq_f32(a, vmulq_f32(b, c));
}
inline float32x4_t vmlsq_f32(float32x4_t a, float32x4_t b, float32x4_t c) {
  return vsubq_f32(a, vmulq_f32(b, c));
}
inline float32x4_t vmulq_n_f32(float32x4_t a, float b) { return vmulq_f32(a, vdupq_n_f32(b)); }
inline float32x4_t vmovq_n_f32(float x) { return vdupq_n_f32(x); }
inline uint32x4_t vcltq_f32(float32x4_t a, float32x4_t b) { return vcgtq_f32(b, a); }
inline uint32x4_t vcleq_f32(float32x4_t a, float32x4_t b) { return vcgeq_f32(b, a); }

inline float32x4x2_t vld2q_f32(const float* p) {
  float a[4], b[4];
  for (int i = 0; i < 4; ++i) {
    a[i] = p[2 * i];
    b[i] = p[2 * i + 1];
  }
  return {{vld1q_f32(a), vld1q_f32(b)}};
}
inline float32x4x4_t vld4q_f32(const float* p) {
  float l[4][4];
  for (int i = 0; i < 4; ++i) {
    for (int k = 0; k < 4; ++k) l[k][i] = p[4 * i + k];
  }
  return {{vld1q_f32(l[0]), vld1q_f32(l[1]), vld1q_f32(l[2]), vld1q_f32(l[3])}};
}

// Pairwise sums: (a0 + a1, a2 + a3, b0 + b1, b2 + b3).
inline float32x4_t vpaddq_f32(float32x4_t a, float32x4_t b) {
  float x[4], y[4];
  vst1q_f32(x, a);
  vst1q_f32(y, b);
  const float r[4] = {x[0] + x[1], x[2] + x[3], y[0] + y[1], y[2] + y[3]};
  return vld1q_f32(r);
}
// Lanes n..3 of a followed by lanes 0..n-1 of b (n in 0..3).
inline float32x4_t vextq_f32(float32x4_t a, float32x4_t b, int n) {
  float l[8];
  vst1q_f32(l, a);
  vst1q_f32(l + 4, b);
  return vld1q_f32(l + (n & 3));
}

// Horizontal sum as the Arm instruction forms it: (l0 + l1) + (l2 + l3).
inline float vaddvq_f32(float32x4_t a) {
  float l[4];
  vst1q_f32(l, a);
  return (l[0] + l[1]) + (l[2] + l[3]);
}
inline float vgetq_lane_f32(float32x4_t a, int lane) {
  float l[4];
  vst1q_f32(l, a);
  return l[lane & 3];
}
inline float32x4_t vsetq_lane_f32(float x, float32x4_t a, int lane) {
  float l[4];
  vst1q_f32(l, a);
  l[lane & 3] = x;
  return vld1q_f32(l);
}

// ---- 16/32-bit integer operations that reach the 32-bit vector type

inline int32x4_t vmovl_s16(int16x4_t a) {
  int32x4l_t r;
  for (int i = 0; i < 4; ++i) r.v[i] = a.v[i];
  return FromLanes(r);
}
inline int32x4_t vmull_s16(int16x4_t a, int16x4_t b) {
  int32x4l_t r;
  for (int i = 0; i < 4; ++i) r.v[i] = int32_t{a.v[i]} * b.v[i];
  return FromLanes(r);
}
// acc + a·b; the sum wraps at 32 bits as the instruction does.
inline int32x4_t vmlal_s16(int32x4_t acc, int16x4_t a, int16x4_t b) {
  return vaddq_s32(acc, vmull_s16(a, b));
}
inline int16x4_t vqmovn_s32(int32x4_t a) {
  const int32x4l_t l = ToLanes(a);
  int16x4_t r;
  for (int i = 0; i < 4; ++i) r.v[i] = lanes::Saturate<int16_t>(l.v[i]);
  return r;
}
// Sums of neighbouring 16-bit lanes, widened.
inline int32x4_t vpaddlq_s16(int16x8_t a) {
  int32x4l_t r;
  for (int i = 0; i < 4; ++i) r.v[i] = int32_t{a.v[2 * i]} + a.v[2 * i + 1];
  return FromLanes(r);
}
inline int32_t vaddvq_s32(int32x4_t a) {
  const int32x4l_t l = ToLanes(a);
  uint32_t sum = 0;
  for (int i = 0; i < 4; ++i) sum += static_cast<uint32_t>(l.v[i]);
  return static_cast<int32_t>(sum);
}
inline int32_t vgetq_lane_s32(int32x4_t a, int lane) { return ToLanes(a).v[lane & 3]; }

}  // inline namespace OBRA_SIMD_NS
}  // namespace obra::simd

#endif

// ---- byte dot products: acc + the eight 16-bit products of a·b added in
// neighbouring pairs (lane k gets a[2k]·b[2k] + a[2k+1]·b[2k+1]); the pair
// sum is exact and the lane sum wraps at 32 bits. Every backend gives the
// same lanes.
namespace obra::simd {
inline namespace OBRA_SIMD_NS {

#if defined(OBRA_SIMD_NEON)
inline int32x4_t vpmadalq_s8(int32x4_t acc, int8x8_t a, int8x8_t b) {
  return vpadalq_s16(acc, vmull_s8(a, b));
}
#elif defined(OBRA_SIMD_SSE41)
inline int32x4_t vpmadalq_s8(int32x4_t acc, int8x8_t a, int8x8_t b) {
  const __m128i x = _mm_cvtepi8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a.v)));
  const __m128i y = _mm_cvtepi8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b.v)));
  return _mm_add_epi32(acc, _mm_madd_epi16(x, y));
}
#else
inline int32x4_t vpmadalq_s8(int32x4_t acc, int8x8_t a, int8x8_t b) {
  return vaddq_s32(acc, vpaddlq_s16(vmull_s8(a, b)));
}
#endif
}  // inline namespace OBRA_SIMD_NS
}  // namespace obra::simd

// ---- lane extraction by a constant: lanes N..3 of a, then lanes 0..N-1 of
// b (N in 0..3), one instruction on each vector unit; the same lanes as
// vextq_f32(a, b, N).
namespace obra::simd {
inline namespace OBRA_SIMD_NS {
template <int N>
inline float32x4_t vextq_n_f32(float32x4_t a, float32x4_t b) {
  static_assert(N >= 0 && N <= 3, "a lane shift of 0 to 3");
  if constexpr (N == 0) {
    return a;
  } else {
#if defined(OBRA_SIMD_SSE41)
    return _mm_castsi128_ps(_mm_alignr_epi8(_mm_castps_si128(b), _mm_castps_si128(a), 4 * N));
#else
    return vextq_f32(a, b, N);
#endif
  }
}
}  // inline namespace OBRA_SIMD_NS
}  // namespace obra::simd
