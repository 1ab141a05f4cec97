#include "dsp/resample/icm_resampler.h"

#include <cstring>

#include "dsp/resample/icm_resampler_coefs.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

using namespace morvik_dsp::icm_coefs;  // NOLINT: the 2x stages' coefficients

// 32-bit wrapping arithmetic (sums wrap instead of being undefined).
inline int32_t Add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t Sub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
inline int32_t Mul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
// Top 32 bits of a 32 x 16 product: (a × b16) >> 16.
inline int32_t Smulwb(int32_t a, int32_t b) {
  return static_cast<int32_t>((static_cast<int64_t>(a) * static_cast<int16_t>(b)) >> 16);
}
inline int32_t Smlawb(int32_t c, int32_t a, int32_t b) { return Add(c, Smulwb(a, b)); }
inline int32_t Rshr(int32_t a, int32_t s) { return ((a >> (s - 1)) + 1) >> 1; }
inline int32_t Smulww(int32_t a, int32_t b) { return Add(Smulwb(a, b), Mul(a, Rshr(b, 16))); }
inline int32_t Smulbb(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<int16_t>(a)) * static_cast<int32_t>(static_cast<int16_t>(b));
}
inline int16_t Sat16(int32_t a) {
  return static_cast<int16_t>(a > 32767 ? 32767 : (a < -32768 ? -32768 : a));
}
inline int32_t Shl(int32_t a, int32_t s) { return static_cast<int32_t>(static_cast<uint32_t>(a) << s); }

int32_t Gcd(int32_t a, int32_t b) {
  while (b > 0) {
    const int32_t t = a - b * (a / b);
    a = b;
    b = t;
  }
  return a;
}

// One sample of the second-order AR filter of the down-FIR paths: returns
// the Q8 output; coefficients in Q14.
inline int32_t Ar2Step(int32_t* s0, int32_t* s1, int32_t x, int32_t a0, int32_t a1) {
  const int32_t o = Add(*s0, Shl(x, 8));
  const int32_t o4 = Shl(o, 2);
  *s0 = Smlawb(*s1, o4, a0);
  *s1 = Smulwb(o4, a1);
  return o;
}

// The same step in 64 bits for the down-FIR tables, whose AR2 gains at most
// 10.5 over all frequencies (the 1/3 table; the sum of its impulse response's
// magnitudes): from 16-bit input its output stays below 2^27 in magnitude,
// so neither the << 2 nor any sum of the 32-bit form wraps and both forms
// give the same bits. Here the << 2 rides in the coefficients (a0 × 4,
// a1 × 4) and there is no narrowing, which shortens the chain from one
// sample to the next.
inline int64_t Ar2Step64(int64_t* s0, int64_t* s1, int32_t x, int64_t a0x4, int64_t a1x4) {
  const int64_t o = *s0 + static_cast<int64_t>(x) * 256;
  *s0 = *s1 + ((o * a0x4) >> 16);
  *s1 = (o * a1x4) >> 16;
  return o;
}

// One section of the 2x decimator: all-pass on v with state s, coefficient c.
inline int32_t Down2Branch(int32_t* s, int32_t v, int32_t c, bool add_y) {
  const int32_t y = Sub(v, *s);
  const int32_t x = add_y ? Add(y, Smulwb(y, c)) : Smulwb(y, c);
  const int32_t out = Add(*s, x);
  *s = Add(v, x);
  return out;
}

// Interpolation buffer of the IIR/FIR path and work buffer of the down FIR.
constexpr int32_t kMaxBatch = MORVIK_ICM_RESAMPLER_MAX_BATCH;
constexpr int32_t kOrderFir = MORVIK_ICM_RESAMPLER_ORDER_FIR;
constexpr int32_t kOrderIirFir = MORVIK_ICM_RESAMPLER_ORDER_IIR_FIR;
constexpr int32_t kInterpPad = 2;
constexpr int32_t kFracPhases = 144;

// The interpolation table laid out per phase: the six taps in the order they
// meet the samples (row t, then row 143 - t reversed) and two zeros, so that
// one phase is one aligned row of eight lanes.
struct FracPhaseRows {
  alignas(16) int16_t taps[kFracPhases][8];
};

const FracPhaseRows& PhaseRows() {
  static const FracPhaseRows rows = [] {
    FracPhaseRows r{};
    const int16_t(*t)[3] = MORVIK_Icm_resampler_frac_FIR_144;
    for (int32_t p = 0; p < kFracPhases; ++p) {
      const int32_t q = kFracPhases - 1 - p;
      const int16_t row[8] = {t[p][0], t[p][1], t[p][2], t[q][2], t[q][1], t[q][0], 0, 0};
      std::memcpy(r.taps[p], row, sizeof(row));
    }
    return r;
  }();
  return rows;
}

inline int32_t Phase(int32_t index) { return ((index & 0xFFFF) * kFracPhases) >> 16; }

// One output of the six-tap interpolator at Q16 position `index`. Each
// product fits 31 bits and the six of any phase sum to at most 1.51e9 in
// magnitude, so the sum never wraps and its order does not matter: the
// vector form below adds them in pairs and gets the same bits.
inline int16_t InterpolateOne(const int16_t* buf, int32_t index, const FracPhaseRows& rows) {
  const int16_t* p = buf + (index >> 16);
  const int16_t* h = rows.taps[Phase(index)];
  int32_t r = 0;
  for (int32_t k = 0; k < 6; ++k) r += Smulbb(p[k], h[k]);
  return Sat16(Rshr(r, 15));
}

// The outputs of one batch: positions 0, step, 2 step ... below `end` over
// `buf` (6 saved samples, the batch, kInterpPad zeros). Returns the count.
int32_t Interpolate(const int16_t* buf, int32_t end, int32_t step, int16_t* out) {
  const FracPhaseRows& rows = PhaseRows();
  int16_t* o = out;
  int32_t index = 0;
#if defined(__SSE2__)
  // Four outputs per pass: eight samples times a phase row give four pair
  // sums each (pmaddwd), folded across the four outputs into one vector.
  const __m128i one = _mm_set1_epi32(1);
  for (; end - index > 3 * step; index += 4 * step) {
    __m128i v[4];
    for (int32_t k = 0; k < 4; ++k) {
      const int32_t i = index + k * step;
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + (i >> 16)));
      v[k] = _mm_madd_epi16(x, _mm_load_si128(reinterpret_cast<const __m128i*>(rows.taps[Phase(i)])));
    }
    const __m128i s01 = _mm_add_epi32(_mm_unpacklo_epi32(v[0], v[1]), _mm_unpackhi_epi32(v[0], v[1]));
    const __m128i s23 = _mm_add_epi32(_mm_unpacklo_epi32(v[2], v[3]), _mm_unpackhi_epi32(v[2], v[3]));
    __m128i r = _mm_add_epi32(_mm_unpacklo_epi64(s01, s23), _mm_unpackhi_epi64(s01, s23));
    r = _mm_srai_epi32(_mm_add_epi32(_mm_srai_epi32(r, 14), one), 1);  // Rshr(r, 15)
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_packs_epi32(r, r));  // saturating, as Sat16
    o += 4;
  }
#endif
  for (; index < end; index += step) *o++ = InterpolateOne(buf, index, rows);
  return static_cast<int32_t>(o - out);
}

// One batch of the down FIR over `buf` (12 saved samples, then room for the
// batch): returns the output's new end. The AR2 runs just ahead of the FIR
// in one pass: before each output it filters the samples that output's taps
// reach (the last tap, at position p + 11, is filtered sample p - 1), so the
// FIR's independent products fill the wait on the AR2's serial chain. The
// numbers are those of the AR2 over the whole batch followed by the FIR.
// One phase (kSymmetric) pairs the taps; more phases take each half's taps
// from the phase and its mirror.
template <bool kSymmetric>
int16_t* DownFirBatch(int32_t* buf, const int16_t* src, int32_t n, int32_t step, const int16_t* fir, int32_t phases,
                      int64_t* s0, int64_t* s1, int64_t a0x4, int64_t a1x4, int16_t* out) {
  int32_t* const filtered = buf + kOrderFir;
  int64_t r0 = *s0, r1 = *s1;
  int32_t done = 0;
  const int32_t end = Shl(n, 16);
  for (int32_t index = 0; index < end; index += step) {
    const int32_t pos = index >> 16;
    for (; done < pos; ++done) filtered[done] = static_cast<int32_t>(Ar2Step64(&r0, &r1, src[done], a0x4, a1x4));
    const int32_t* p = buf + pos;
    int32_t r = 0;
    if constexpr (kSymmetric) {
      for (int32_t t = 0; t < 6; ++t) r = Smlawb(r, Add(p[t], p[11 - t]), fir[t]);
    } else {
      const int32_t phase = Smulwb(index & 0xFFFF, phases);
      const int16_t* h = fir + 6 * phase;
      const int16_t* g = fir + 6 * (phases - 1 - phase);
      for (int32_t t = 0; t < 6; ++t) r = Smlawb(r, p[t], h[t]);
      for (int32_t t = 0; t < 6; ++t) r = Smlawb(r, p[11 - t], g[t]);
    }
    *out++ = Sat16(Rshr(r, 6));
  }
  for (; done < n; ++done) filtered[done] = static_cast<int32_t>(Ar2Step64(&r0, &r1, src[done], a0x4, a1x4));
  *s0 = r0;
  *s1 = r1;
  return out;
}

}  // namespace

extern "C" {

void MORVIK_icm_resampler_down2(int32_t* s, int16_t* out, const int16_t* in, int32_t len) {
  int32_t s0 = s[0], s1 = s[1];
  for (int32_t k = 0; k < len / 2; ++k) {
    int32_t o = Down2Branch(&s0, Shl(in[2 * k], 10), kDown2_1, true);
    o = Add(o, Down2Branch(&s1, Shl(in[2 * k + 1], 10), kDown2_0, false));
    out[k] = Sat16(Rshr(o, 11));
  }
  s[0] = s0;
  s[1] = s1;
}

void MORVIK_icm_resampler_private_down4(int32_t* s, int16_t* out, const int16_t* in, int32_t len) {
  int32_t s0 = s[0], s1 = s[1];
  for (int32_t k = 0; k < len / 4; ++k) {
    const int32_t v0 = Shl(static_cast<int32_t>(in[4 * k]) + in[4 * k + 1], 9);
    const int32_t v1 = Shl(static_cast<int32_t>(in[4 * k + 2]) + in[4 * k + 3], 9);
    int32_t o = Down2Branch(&s0, v0, kDown2_1, true);
    o = Add(o, Down2Branch(&s1, v1, kDown2_0, false));
    out[k] = Sat16(Rshr(o, 11));
  }
  s[0] = s0;
  s[1] = s1;
}

namespace {

// Low-quality 2x all-pass pair; each output written `repeat` times.
void Up2Lq(int32_t* s, int16_t* out, const int16_t* in, int32_t len, int32_t repeat) {
  int32_t s0 = s[0], s1 = s[1];
  for (int32_t k = 0; k < len; ++k) {
    const int32_t v = Shl(in[k], 10);
    int32_t y = Sub(v, s0);
    int32_t x = Smulwb(y, kUp2Lq0);
    const int16_t even = Sat16(Rshr(Add(s0, x), 10));
    s0 = Add(v, x);
    y = Sub(v, s1);
    x = Add(y, Smulwb(y, kUp2Lq1));
    const int16_t odd = Sat16(Rshr(Add(s1, x), 10));
    s1 = Add(v, x);
    for (int32_t r = 0; r < repeat; ++r) out[2 * repeat * k + r] = even;
    for (int32_t r = 0; r < repeat; ++r) out[2 * repeat * k + repeat + r] = odd;
  }
  s[0] = s0;
  s[1] = s1;
}

}  // namespace

void MORVIK_icm_resampler_up2(int32_t* s, int16_t* out, const int16_t* in, int32_t len) { Up2Lq(s, out, in, len, 1); }

void MORVIK_icm_resampler_private_up4(int32_t* s, int16_t* out, const int16_t* in, int32_t len) {
  Up2Lq(s, out, in, len, 2);
}

void MORVIK_icm_resampler_private_up2_HQ(int32_t* s, int16_t* out, const int16_t* in, int32_t len) {
  // The six states live in registers through the loop. The notch's two
  // states chain from one output to the next; its sums are taken in an
  // order that puts them last (all sums wrap, so the order gives the same
  // bits).
  int32_t s0 = s[0], s1 = s[1], s2 = s[2], s3 = s[3], s4 = s[4], s5 = s[5];
  constexpr int32_t k0 = kUp2HqNotch[0], k1 = kUp2HqNotch[1], k2 = kUp2HqNotch[2], k3 = kUp2HqNotch[3];
  for (int32_t k = 0; k < len; ++k) {
    const int32_t v = Shl(in[k], 10);
    // Even output.
    int32_t y = Sub(v, s0);
    int32_t x = Smulwb(y, kUp2Hq0[0]);
    int32_t o1 = Add(s0, x);
    s0 = Add(v, x);
    y = Sub(o1, s1);
    x = Add(y, Smulwb(y, kUp2Hq0[1]));
    const int32_t even = Add(s1, x);
    s1 = Add(o1, x);
    // Odd output's all-pass pair (independent of the notch).
    y = Sub(v, s2);
    x = Smulwb(y, kUp2Hq1[0]);
    o1 = Add(s2, x);
    s2 = Add(v, x);
    y = Sub(o1, s3);
    x = Add(y, Smulwb(y, kUp2Hq1[1]));
    const int32_t odd = Add(s3, x);
    s3 = Add(o1, x);
    // The notch, even then odd.
    int32_t o2 = Add(even, Add(Smulwb(s5, k2), Smulwb(s4, k1)));
    o1 = Add(o2, Smulwb(s4, k0));
    s5 = Sub(o2, s5);
    out[2 * k] = Sat16(Add(256, Smulwb(o1, k3)) >> 9);
    o2 = Add(odd, Add(Smulwb(s4, k2), Smulwb(s5, k1)));
    o1 = Add(o2, Smulwb(s5, k0));
    s4 = Sub(o2, s4);
    out[2 * k + 1] = Sat16(Add(256, Smulwb(o1, k3)) >> 9);
  }
  s[0] = s0;
  s[1] = s1;
  s[2] = s2;
  s[3] = s3;
  s[4] = s4;
  s[5] = s5;
}

void MORVIK_icm_resampler_private_AR2(int32_t* s, int32_t* out_q8, const int16_t* in, const int16_t* a_q14,
                                      int32_t len) {
  // The two states in locals: the output is int32 like them, so through the
  // pointer every store would force them to be reloaded.
  int32_t s0 = s[0], s1 = s[1];
  const int32_t a0 = a_q14[0], a1 = a_q14[1];
  for (int32_t k = 0; k < len; ++k) out_q8[k] = Ar2Step(&s0, &s1, in[k], a0, a1);
  s[0] = s0;
  s[1] = s1;
}

void MORVIK_icm_resampler_private_ARMA4(int32_t* s, int16_t* out, const int16_t* in, const int16_t* c,
                                        int32_t len) {
  for (int32_t k = 0; k < len; ++k) {
    const int32_t q = Shl(in[k], 8);
    const int32_t o1 = Add(q, Shl(s[0], 2));
    const int32_t o2 = Add(o1, Shl(s[2], 2));
    s[0] = Smlawb(Smlawb(s[1], q, c[0]), o1, c[2]);
    s[2] = Smlawb(Smlawb(s[3], o1, c[1]), o2, c[4]);
    s[1] = Smlawb(q >> 2, o1, c[3]);
    s[3] = Smlawb(o1 >> 2, o2, c[5]);
    out[k] = Sat16(Smlawb(128, o2, c[6]) >> 8);
  }
}

void MORVIK_icm_resampler_private_up2_HQ_wrapper(MORVIK_icm_resampler_state* state, int16_t* out,
                                                 const int16_t* in, int32_t len) {
  MORVIK_icm_resampler_private_up2_HQ(state->iir_state, out, in, len);
}

void MORVIK_icm_resampler_private_copy(MORVIK_icm_resampler_state*, int16_t* out, const int16_t* in, int32_t len) {
  if (len > 0 && out != in) std::memmove(out, in, sizeof(int16_t) * static_cast<size_t>(len));
}

void MORVIK_icm_resampler_private_down_FIR(MORVIK_icm_resampler_state* state, int16_t* out, const int16_t* in,
                                           int32_t len) {
  int32_t buf[kOrderFir + kMaxBatch];
  int16_t half[kMaxBatch / 2 + 1];
  const int16_t* fir = state->coefs + 2;
  const int32_t phases = state->fir_fracs;
  const int64_t a0x4 = 4 * static_cast<int64_t>(state->coefs[0]), a1x4 = 4 * static_cast<int64_t>(state->coefs[1]);
  const int32_t step = state->inv_ratio_q16;
  int64_t s0 = state->iir_state[0], s1 = state->iir_state[1];
  std::memcpy(buf, state->fir_state, sizeof(int32_t) * kOrderFir);
  int32_t n = 0;
  while (true) {
    n = len < state->batch_size ? len : state->batch_size;
    const int16_t* src = in;
    if (state->input2x == 1) {
      MORVIK_icm_resampler_down2(state->down2_state, half, in, n);
      n >>= 1;
      src = half;
    }
    out = phases == 1 ? DownFirBatch<true>(buf, src, n, step, fir, 1, &s0, &s1, a0x4, a1x4, out)
                      : DownFirBatch<false>(buf, src, n, step, fir, phases, &s0, &s1, a0x4, a1x4, out);
    in += n << state->input2x;
    len -= n << state->input2x;
    if (len > state->input2x) {
      std::memmove(buf, buf + n, sizeof(int32_t) * kOrderFir);
    } else {
      break;
    }
  }
  state->iir_state[0] = static_cast<int32_t>(s0);
  state->iir_state[1] = static_cast<int32_t>(s1);
  std::memcpy(state->fir_state, buf + n, sizeof(int32_t) * kOrderFir);
}

void MORVIK_icm_resampler_private_IIR_FIR(MORVIK_icm_resampler_state* state, int16_t* out, const int16_t* in,
                                          int32_t len) {
  // Two samples past the batch: the vector form reads eight lanes from the
  // last position, the two beyond the sixth tap weighted by zero.
  int16_t buf[kOrderIirFir + 2 * kMaxBatch + kInterpPad];
  std::memcpy(buf, state->fir_state, sizeof(int16_t) * kOrderIirFir);
  int32_t n = 0;
  while (true) {
    n = len < state->batch_size ? len : state->batch_size;
    if (state->input2x == 1) {
      state->up2_function(state->iir_state, buf + kOrderIirFir, in, n);
    } else {
      MORVIK_icm_resampler_private_ARMA4(state->iir_state, buf + kOrderIirFir, in, state->coefs, n);
    }
    const int32_t filled = kOrderIirFir + (n << state->input2x);
    for (int32_t k = 0; k < kInterpPad; ++k) buf[filled + k] = 0;
    out += Interpolate(buf, Shl(n, 16 + state->input2x), state->inv_ratio_q16, out);
    in += n;
    len -= n;
    if (len > 0) {
      std::memmove(buf, buf + (n << state->input2x), sizeof(int16_t) * kOrderIirFir);
    } else {
      break;
    }
  }
  std::memcpy(state->fir_state, buf + (n << state->input2x), sizeof(int16_t) * kOrderIirFir);
}

void MORVIK_icm_resampler_down2_3(int32_t* s, int16_t* out, const int16_t* in, int32_t len) {
  constexpr int32_t kOrder = 4;
  const int16_t* c = MORVIK_Icm_Resampler_2_3_COEFS_LQ;
  int32_t buf[kOrder + kMaxBatch];
  std::memcpy(buf, s + 2, sizeof(int32_t) * kOrder);
  int32_t n = 0;
  while (true) {
    n = len < kMaxBatch ? len : kMaxBatch;
    MORVIK_icm_resampler_private_AR2(s, buf + kOrder, in, c, n);
    const int32_t* p = buf;
    for (int32_t counter = n; counter > 2; counter -= 3, p += 3) {
      int32_t r = Smulwb(p[0], c[2]);
      r = Smlawb(r, p[1], c[3]);
      r = Smlawb(r, p[2], c[5]);
      r = Smlawb(r, p[3], c[4]);
      *out++ = Sat16(Rshr(r, 6));
      r = Smulwb(p[1], c[4]);
      r = Smlawb(r, p[2], c[5]);
      r = Smlawb(r, p[3], c[3]);
      r = Smlawb(r, p[4], c[2]);
      *out++ = Sat16(Rshr(r, 6));
    }
    in += n;
    len -= n;
    if (len > 0) {
      std::memmove(buf, buf + n, sizeof(int32_t) * kOrder);
    } else {
      break;
    }
  }
  std::memcpy(s + 2, buf + n, sizeof(int32_t) * kOrder);
}

void MORVIK_icm_resampler_down3(int32_t* s, int16_t* out, const int16_t* in, int32_t len) {
  constexpr int32_t kOrder = 6;
  const int16_t* c = MORVIK_Icm_Resampler_1_3_COEFS_LQ;
  int32_t buf[kOrder + kMaxBatch];
  std::memcpy(buf, s + 2, sizeof(int32_t) * kOrder);
  int32_t n = 0;
  while (true) {
    n = len < kMaxBatch ? len : kMaxBatch;
    MORVIK_icm_resampler_private_AR2(s, buf + kOrder, in, c, n);
    const int32_t* p = buf;
    for (int32_t counter = n; counter > 2; counter -= 3, p += 3) {
      int32_t r = Smulwb(Add(p[0], p[5]), c[2]);
      r = Smlawb(r, Add(p[1], p[4]), c[3]);
      r = Smlawb(r, Add(p[2], p[3]), c[4]);
      *out++ = Sat16(Rshr(r, 6));
    }
    in += n;
    len -= n;
    if (len > 0) {
      std::memmove(buf, buf + n, sizeof(int32_t) * kOrder);
    } else {
      break;
    }
  }
  std::memcpy(s + 2, buf + n, sizeof(int32_t) * kOrder);
}

int32_t MORVIK_icm_resampler_init(MORVIK_icm_resampler_state* state, int32_t input_rate, int32_t output_rate) {
  std::memset(state, 0, sizeof(*state));
  if (input_rate < 8000 || input_rate > 192000 || output_rate < 8000 || output_rate > 192000) return -1;
  state->input_rate = input_rate;
  state->output_rate = output_rate;
  int32_t in = input_rate;
  int32_t out = output_rate;

  if (in > 96000) {
    state->pre_downsamplers = 2;
    state->pre_down_function = MORVIK_icm_resampler_private_down4;
  } else if (in > 48000) {
    state->pre_downsamplers = 1;
    state->pre_down_function = MORVIK_icm_resampler_down2;
  }
  if (out > 96000) {
    state->post_upsamplers = 2;
    state->post_up_function = MORVIK_icm_resampler_private_up4;
  } else if (out > 48000) {
    state->post_upsamplers = 1;
    state->post_up_function = MORVIK_icm_resampler_up2;
  }
  if (state->pre_downsamplers + state->post_upsamplers > 0) {
    state->ratio_q16 = Shl((out << 13) / in, 3);
    while (Smulww(state->ratio_q16, in) < out) state->ratio_q16++;
    state->batch_size_prepost = in / 100;
    in >>= state->pre_downsamplers;
    out >>= state->post_upsamplers;
  }

  // Each inner batch restarts the interpolation phase, so it must be a
  // whole number of rate cycles: 10 ms when that is (both rates multiples
  // of 100 Hz), else as many whole cycles as fit in 480 samples.
  state->batch_size = in / 100;
  if (state->batch_size * 100 != in || (static_cast<int64_t>(state->batch_size) * out) % in != 0) {
    const int32_t cycle = in / Gcd(in, out);
    const int32_t cycles = kMaxBatch / cycle;
    state->batch_size = cycles == 0 ? kMaxBatch : cycles * cycle;
  }

  int32_t up2 = 0;
  int32_t down2 = 0;
  auto interpolator = [&]() {
    state->resample_function = MORVIK_icm_resampler_private_IIR_FIR;
    up2 = 1;
    state->up2_function = in <= 24000 ? MORVIK_icm_resampler_private_up2_HQ : MORVIK_icm_resampler_up2;
  };
  auto down_fir = [&](int32_t fracs, const int16_t* coefs) {
    state->resample_function = MORVIK_icm_resampler_private_down_FIR;
    state->fir_fracs = fracs;
    state->coefs = coefs;
  };
  if (out > in) {
    if (out == 2 * in) {
      state->resample_function = MORVIK_icm_resampler_private_up2_HQ_wrapper;
    } else {
      interpolator();
    }
  } else if (out < in) {
    if (out * 4 == in * 3) {
      down_fir(3, MORVIK_Icm_Resampler_3_4_COEFS);
    } else if (out * 3 == in * 2) {
      down_fir(2, MORVIK_Icm_Resampler_2_3_COEFS);
    } else if (out * 2 == in) {
      down_fir(1, MORVIK_Icm_Resampler_1_2_COEFS);
    } else if (out * 8 == in * 3) {
      down_fir(3, MORVIK_Icm_Resampler_3_8_COEFS);
    } else if (out * 3 == in) {
      down_fir(1, MORVIK_Icm_Resampler_1_3_COEFS);
    } else if (out * 4 == in) {
      down_fir(1, MORVIK_Icm_Resampler_1_2_COEFS);
      down2 = 1;
    } else if (out * 6 == in) {
      down_fir(1, MORVIK_Icm_Resampler_1_3_COEFS);
      down2 = 1;
    } else if (out * 441 == in * 80) {
      state->resample_function = MORVIK_icm_resampler_private_IIR_FIR;
      state->coefs = MORVIK_Icm_Resampler_80_441_ARMA4_COEFS;
    } else if (out * 441 == in * 120) {
      state->resample_function = MORVIK_icm_resampler_private_IIR_FIR;
      state->coefs = MORVIK_Icm_Resampler_120_441_ARMA4_COEFS;
    } else if (out * 441 == in * 160) {
      state->resample_function = MORVIK_icm_resampler_private_IIR_FIR;
      state->coefs = MORVIK_Icm_Resampler_160_441_ARMA4_COEFS;
    } else if (out * 441 == in * 240) {
      state->resample_function = MORVIK_icm_resampler_private_IIR_FIR;
      state->coefs = MORVIK_Icm_Resampler_240_441_ARMA4_COEFS;
    } else if (out * 441 == in * 320) {
      state->resample_function = MORVIK_icm_resampler_private_IIR_FIR;
      state->coefs = MORVIK_Icm_Resampler_320_441_ARMA4_COEFS;
    } else {
      interpolator();
    }
  } else {
    state->resample_function = MORVIK_icm_resampler_private_copy;
  }
  state->input2x = up2 | down2;

  state->inv_ratio_q16 = Shl((in << (14 + up2 - down2)) / out, 2);
  while (Smulww(state->inv_ratio_q16, out << down2) < (in << up2)) state->inv_ratio_q16++;
  state->magic = MORVIK_ICM_RESAMPLER_MAGIC;
  return 0;
}

int32_t MORVIK_icm_resampler_clear(MORVIK_icm_resampler_state* state) {
  std::memset(state->iir_state, 0, sizeof(state->iir_state));
  std::memset(state->fir_state, 0, sizeof(state->fir_state));
  std::memset(state->down2_state, 0, sizeof(state->down2_state));
  std::memset(state->pre_down_state, 0, sizeof(state->pre_down_state));
  std::memset(state->post_up_state, 0, sizeof(state->post_up_state));
  return 0;
}

int32_t MORVIK_icm_resampler(MORVIK_icm_resampler_state* state, int16_t* out, const int16_t* in, int32_t in_len) {
  if (state == nullptr || state->magic != MORVIK_ICM_RESAMPLER_MAGIC) return -1;
  if (in_len <= 0) return 0;
  if (state->pre_downsamplers + state->post_upsamplers == 0) {
    state->resample_function(state, out, in, in_len);
    return 0;
  }
  // 10 ms outer batches keep both intermediate signals within 480 samples
  // (the inner rates are at most 48 kHz).
  int16_t a[kMaxBatch];
  int16_t b[kMaxBatch];
  while (in_len > 0) {
    const int32_t n_in = in_len < state->batch_size_prepost ? in_len : state->batch_size_prepost;
    const int32_t n_out = Smulwb(state->ratio_q16, n_in);
    if (state->pre_downsamplers > 0 && state->post_upsamplers > 0) {
      state->pre_down_function(state->pre_down_state, a, in, n_in);
      state->resample_function(state, b, a, n_in >> state->pre_downsamplers);
      state->post_up_function(state->post_up_state, out, b, n_out >> state->post_upsamplers);
    } else if (state->pre_downsamplers > 0) {
      state->pre_down_function(state->pre_down_state, a, in, n_in);
      state->resample_function(state, out, a, n_in >> state->pre_downsamplers);
    } else {
      state->resample_function(state, b, in, n_in);
      state->post_up_function(state->post_up_state, out, b, n_out >> state->post_upsamplers);
    }
    in += n_in;
    out += n_out;
    in_len -= n_in;
  }
  return 0;
}

}  // extern "C"
