// The LSTM gate functions eight lanes at a time for the wide (AVX2 + FMA)
// kernel, giving the C library's bits: the logistic function
// 1.0 / (double(expf(-x)) + 1.0) rounded to float, and tanhf.
//
// expf: e^x is formed in double (relative error below 2^-41) and rounded to
// float. The C library's expf is within 0.502 ULP of e^x, so it rounds the
// same way unless e^x lies within 0.002 ULP of a point halfway between two
// floats; a lane whose double lies within 1/128 ULP of one (about 1.6 % of
// lanes), or whose argument is outside ±80 or not a number, takes the
// library call instead.
//
// tanhf: the float arithmetic of the C library's tanhf and its expm1f, step
// for step on the arguments tanhf gives expm1f (2|x| for |x| >= 1, -2|x|
// below), with infinities and NaN taken by the library call. Another C
// library may compute tanhf otherwise: the kernel uses these lanes only
// after WideGatesMatchLibrary found them equal to the library's results at
// load.
//
// Included only inside the AVX2 + FMA region of obra_wide_kernels.cc;
// -ffp-contract=off keeps every product and sum below a rounding of its own.
// Pure functions; any thread.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>

#include "nn/neon/obra_lstm_gates.h"

namespace obra {
namespace wide_gates {

static inline __m256 Bits(uint32_t u) { return _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int32_t>(u))); }
static inline __m256i Int(int32_t i) { return _mm256_set1_epi32(i); }

// e^x of four floats in double: x = n·ln2 + r, |r| <= ln2 / 2, e^r from
// its Taylor series to degree 10 (remainder below 2.2e-13 relative).
static inline __m256d ExpDouble(__m128 xf) {
  const __m256d x = _mm256_cvtps_pd(xf);
  const __m256d n = _mm256_round_pd(_mm256_mul_pd(x, _mm256_set1_pd(1.4426950408889634)),
                                    _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256d r = _mm256_fnmadd_pd(n, _mm256_set1_pd(0x1.62e42fefa39efp-1), x);
  r = _mm256_fnmadd_pd(n, _mm256_set1_pd(0x1.abc9e3b39803fp-56), r);
  static constexpr double kInverseFactorial[] = {1.0 / 3628800, 1.0 / 362880, 1.0 / 40320, 1.0 / 5040, 1.0 / 720,
                                                 1.0 / 120,     1.0 / 24,     1.0 / 6,     0.5,         1.0,
                                                 1.0};
  __m256d p = _mm256_set1_pd(kInverseFactorial[0]);
  for (int i = 1; i < 11; ++i) p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(kInverseFactorial[i]));
  const __m256i n64 = _mm256_cvtepi32_epi64(_mm256_cvtpd_epi32(n));
  const __m256d scale = _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_add_epi64(n64, _mm256_set1_epi64x(1023)), 52));
  return _mm256_mul_pd(p, scale);
}

// Lanes of a double (a normal float's range) within 1/128 float ULP of a
// float rounding boundary: the 29 bits rounding drops lie within 2^22 of
// the half-way pattern 2^28. Four 64-bit lane masks.
static inline __m256i NearHalfway(__m256d d) {
  const __m256i low = _mm256_and_si256(_mm256_castpd_si256(d), _mm256_set1_epi64x((int64_t{1} << 29) - 1));
  const __m256i above = _mm256_cmpgt_epi64(low, _mm256_set1_epi64x((int64_t{1} << 28) - (int64_t{1} << 22)));
  const __m256i below = _mm256_cmpgt_epi64(_mm256_set1_epi64x((int64_t{1} << 28) + (int64_t{1} << 22)), low);
  return _mm256_and_si256(above, below);
}

// One bit per float lane from two sets of four 64-bit lane masks.
static inline int DoubleMaskBits(__m256i lo, __m256i hi) {
  return _mm256_movemask_pd(_mm256_castsi256_pd(lo)) | (_mm256_movemask_pd(_mm256_castsi256_pd(hi)) << 4);
}

// The logistic function of eight gate sums.
static inline __m256 Sigmoid(__m256 a) {
  const __m256 x = _mm256_xor_ps(a, Bits(0x80000000u));
  const __m256d e_lo = ExpDouble(_mm256_castps256_ps128(x));
  const __m256d e_hi = ExpDouble(_mm256_extractf128_ps(x, 1));
  __m256 e = _mm256_set_m128(_mm256_cvtpd_ps(e_hi), _mm256_cvtpd_ps(e_lo));
  const __m256 outside = _mm256_cmp_ps(_mm256_andnot_ps(Bits(0x80000000u), x), _mm256_set1_ps(80.0f), _CMP_NLE_UQ);
  int library = DoubleMaskBits(NearHalfway(e_lo), NearHalfway(e_hi)) | _mm256_movemask_ps(outside);
  if (library != 0) {
    alignas(32) float xs[8], es[8];
    _mm256_store_ps(xs, x);
    _mm256_store_ps(es, e);
    for (; library != 0; library &= library - 1) {
      const int l = __builtin_ctz(static_cast<unsigned>(library));
      es[l] = expf(xs[l]);
    }
    e = _mm256_load_ps(es);
  }
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d s_lo = _mm256_div_pd(one, _mm256_add_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(e)), one));
  const __m256d s_hi = _mm256_div_pd(one, _mm256_add_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(e, 1)), one));
  return _mm256_set_m128(_mm256_cvtpd_ps(s_hi), _mm256_cvtpd_ps(s_lo));
}

// expm1f on the arguments tanhf hands it: y in [2, 44) or (-2, 0). Its
// classes: |y| below 2^-25 is y itself; k = 0 up to ln2 / 2; k = -1 up to
// 1.5·ln2 (negative y); otherwise k = y/ln2 rounded half away from zero
// (-3 or -2 below, 3 to 64 above), with the three ways of putting 2^k back.
static inline __m256 Expm1ForTanh(__m256 y) {
  const __m256i hy = _mm256_and_si256(_mm256_castps_si256(y), Int(0x7fffffff));
  const __m256 negative = _mm256_cmp_ps(y, _mm256_setzero_ps(), _CMP_LT_OQ);
  const __m256i beyond_half = _mm256_cmpgt_epi32(hy, Int(0x3eb17218));
  const __m256i general = _mm256_cmpgt_epi32(hy, Int(0x3F851591));
  const __m256 half = _mm256_blendv_ps(_mm256_set1_ps(0.5f), _mm256_set1_ps(-0.5f), negative);
  const __m256i k_general = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(Bits(0x3fb8aa3b), y), half));
  const __m256i k_one = _mm256_blendv_epi8(Int(1), Int(-1), _mm256_castps_si256(negative));
  __m256i k = _mm256_and_si256(beyond_half, _mm256_blendv_epi8(k_one, k_general, general));
  const __m256 t = _mm256_cvtepi32_ps(k);
  const __m256 hi = _mm256_sub_ps(y, _mm256_mul_ps(t, Bits(0x3f317180)));
  const __m256 lo = _mm256_mul_ps(t, Bits(0x3717f7d1));
  const __m256 x = _mm256_sub_ps(hi, lo);
  const __m256 c = _mm256_sub_ps(_mm256_sub_ps(hi, x), lo);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 hfx = _mm256_mul_ps(_mm256_set1_ps(0.5f), x);
  const __m256 hxs = _mm256_mul_ps(x, hfx);
  __m256 q = _mm256_add_ps(Bits(0x36867e54), _mm256_mul_ps(hxs, Bits(0xb457edbb)));
  q = _mm256_add_ps(Bits(0xb8a670cd), _mm256_mul_ps(hxs, q));
  q = _mm256_add_ps(Bits(0x3ad00d01), _mm256_mul_ps(hxs, q));
  q = _mm256_add_ps(Bits(0xbd088889), _mm256_mul_ps(hxs, q));
  const __m256 r1 = _mm256_add_ps(one, _mm256_mul_ps(hxs, q));
  const __m256 t3 = _mm256_sub_ps(_mm256_set1_ps(3.0f), _mm256_mul_ps(r1, hfx));
  const __m256 e = _mm256_mul_ps(
      hxs, _mm256_div_ps(_mm256_sub_ps(r1, t3), _mm256_sub_ps(_mm256_set1_ps(6.0f), _mm256_mul_ps(x, t3))));
  const __m256 at_zero = _mm256_sub_ps(x, _mm256_sub_ps(_mm256_mul_ps(x, e), hxs));
  const __m256 e2 = _mm256_sub_ps(_mm256_sub_ps(_mm256_mul_ps(x, _mm256_sub_ps(e, c)), c), hxs);
  const __m256 at_minus_one =
      _mm256_sub_ps(_mm256_mul_ps(_mm256_set1_ps(0.5f), _mm256_sub_ps(x, e2)), _mm256_set1_ps(0.5f));
  const __m256i shift = _mm256_slli_epi32(k, 23);
  const __m256 e2_less_x = _mm256_sub_ps(e2, x);
  // k <= -2 or k > 56: 1 - (e - x) scaled, less 1.
  const __m256 far = _mm256_sub_ps(
      _mm256_castsi256_ps(_mm256_add_epi32(_mm256_castps_si256(_mm256_sub_ps(one, e2_less_x)), shift)), one);
  // 2 <= k < 23: (1 - 2^-k) - (e - x) scaled.
  const __m256 below_23 = _mm256_castsi256_ps(_mm256_add_epi32(
      _mm256_castps_si256(_mm256_sub_ps(
          _mm256_castsi256_ps(_mm256_sub_epi32(Int(0x3f800000), _mm256_srlv_epi32(Int(0x1000000), k))), e2_less_x)),
      shift));
  // 23 <= k <= 56: (x - (e + 2^-k)) + 1 scaled.
  const __m256 two_minus_k = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_sub_epi32(Int(0x7f), k), 23));
  const __m256 from_23 = _mm256_castsi256_ps(_mm256_add_epi32(
      _mm256_castps_si256(_mm256_add_ps(_mm256_sub_ps(x, _mm256_add_ps(e2, two_minus_k)), one)), shift));
  __m256 r = _mm256_blendv_ps(from_23, below_23, _mm256_castsi256_ps(_mm256_cmpgt_epi32(Int(23), k)));
  const __m256i far_k = _mm256_or_si256(_mm256_cmpgt_epi32(Int(-1), k), _mm256_cmpgt_epi32(k, Int(56)));
  r = _mm256_blendv_ps(r, far, _mm256_castsi256_ps(far_k));
  r = _mm256_blendv_ps(r, at_minus_one, _mm256_castsi256_ps(_mm256_cmpeq_epi32(k, Int(-1))));
  r = _mm256_blendv_ps(r, at_zero, _mm256_castsi256_ps(_mm256_cmpeq_epi32(k, _mm256_setzero_si256())));
  return _mm256_blendv_ps(r, y, _mm256_castsi256_ps(_mm256_cmpgt_epi32(Int(0x33000000), hy)));
}

// tanhf of eight floats: x·(1 + x) below 2^-55, 1 from 22 up, between them
// 1 - 2/(t + 2) with t = expm1f(2|x|) from 1 up and -t/(t + 2) with
// t = expm1f(-2|x|) below 1, the sign of x put back.
static inline __m256 Tanh(__m256 v) {
  const __m256 sign = Bits(0x80000000u);
  const __m256i ix = _mm256_and_si256(_mm256_castps_si256(v), Int(0x7fffffff));
  const __m256 ax = _mm256_castsi256_ps(ix);
  const __m256 from_one = _mm256_castsi256_ps(_mm256_cmpgt_epi32(ix, Int(0x3f7fffff)));
  const __m256 two_ax = _mm256_mul_ps(_mm256_set1_ps(2.0f), ax);
  const __m256 t = Expm1ForTanh(_mm256_blendv_ps(_mm256_xor_ps(two_ax, sign), two_ax, from_one));
  const __m256 two = _mm256_set1_ps(2.0f);
  const __m256 t2 = _mm256_add_ps(t, two);
  const __m256 upper = _mm256_sub_ps(_mm256_set1_ps(1.0f), _mm256_div_ps(two, t2));
  const __m256 lower = _mm256_div_ps(_mm256_xor_ps(t, sign), t2);
  __m256 z = _mm256_blendv_ps(lower, upper, from_one);
  z = _mm256_blendv_ps(z, _mm256_set1_ps(1.0f), _mm256_castsi256_ps(_mm256_cmpgt_epi32(ix, Int(0x41afffff))));
  z = _mm256_xor_ps(z, _mm256_and_ps(v, sign));
  const __m256 small = _mm256_mul_ps(v, _mm256_add_ps(_mm256_set1_ps(1.0f), v));
  z = _mm256_blendv_ps(z, small, _mm256_castsi256_ps(_mm256_cmpgt_epi32(Int(0x24000000), ix)));
  int library = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(ix, Int(0x7f7fffff))));
  if (library != 0) {
    alignas(32) float vs[8], zs[8];
    _mm256_store_ps(vs, v);
    _mm256_store_ps(zs, z);
    for (; library != 0; library &= library - 1) {
      const int l = __builtin_ctz(static_cast<unsigned>(library));
      zs[l] = tanhf(vs[l]);
    }
    z = _mm256_load_ps(zs);
  }
  return z;
}

// Gates and cell update of eight units from their sums (a[k][lane] for
// gate k): c and y as lstm_gates::Cell leaves them, lane for lane.
static inline void Cell(const float a[4][8], float* c, float* y) {
  const __m256 gate_i = Sigmoid(_mm256_loadu_ps(a[0]));
  const __m256 gate_f = Sigmoid(_mm256_loadu_ps(a[1]));
  const __m256 gate_g = Tanh(_mm256_loadu_ps(a[2]));
  const __m256 gate_o = Sigmoid(_mm256_loadu_ps(a[3]));
  const __m256 cell = _mm256_fmadd_ps(_mm256_loadu_ps(c), gate_f, _mm256_mul_ps(gate_g, gate_i));
  _mm256_storeu_ps(c, cell);
  _mm256_storeu_ps(y, _mm256_mul_ps(Tanh(cell), gate_o));
}

// The lanes against the library on eight gate sums.
static inline bool MatchEight(const float x[8]) {
  alignas(32) float s[8], t[8];
  _mm256_store_ps(s, Sigmoid(_mm256_loadu_ps(x)));
  _mm256_store_ps(t, Tanh(_mm256_loadu_ps(x)));
  for (int l = 0; l < 8; ++l) {
    const float want_s = lstm_gates::Sigmoid(x[l]), want_t = tanhf(x[l]);
    if (__builtin_bit_cast(uint32_t, s[l]) != __builtin_bit_cast(uint32_t, want_s) &&
        !(std::isnan(s[l]) && std::isnan(want_s))) {
      return false;
    }
    if (__builtin_bit_cast(uint32_t, t[l]) != __builtin_bit_cast(uint32_t, want_t) &&
        !(std::isnan(t[l]) && std::isnan(want_t))) {
      return false;
    }
  }
  return true;
}

// True when the lanes above give the C library's bits on a probe of gate
// sums: a sweep of ±30 in irregular steps, each class boundary of tanhf and
// expm1f and the points either side of it, zeros, infinities and NaN.
static inline bool MatchLibrary() {
  float x[8];
  for (int i = 0; i < 8192; i += 8) {
    for (int l = 0; l < 8; ++l) x[l] = -30.0f + static_cast<float>(i + l) * (60.0f / 8191.0f) * 1.0001f;
    if (!MatchEight(x)) return false;
  }
  // Each edge with its neighbours, both signs: six values, two of padding.
  const uint32_t edges[] = {0x24000000u, 0x32800000u, 0x33000000u, 0x3e317218u, 0x3f051592u, 0x3f800000u,
                            0x41b00000u, 0x42a00000u, 0x00000001u, 0x7f800000u, 0x7fc00000u};
  for (uint32_t edge : edges) {
    int l = 0;
    for (uint32_t sign : {0u, 0x80000000u}) {
      for (uint32_t b = edge - 1; b != edge + 2; ++b) x[l++] = __builtin_bit_cast(float, (b & 0x7fffffffu) | sign);
    }
    x[6] = x[7] = 0.5f;
    if (!MatchEight(x)) return false;
  }
  return true;
}

}  // namespace wide_gates
}  // namespace obra
