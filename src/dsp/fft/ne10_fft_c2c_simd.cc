// Four-lane complex FFT: plan allocation (float and Q31 twiddles), the
// radix-2/4/8 route with four butterflies per step and the quarter-length
// any-radix route (four transforms of n/4 in the lanes, then one radix-4
// stage). Vectors use the compiler's generic vector type, so the same code
// runs on SSE or NEON.

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "dsp/fft/ne10_fft.h"
#include "dsp/fft/ne10_fft_internal.h"
#include "dsp/fft/ne10_fft_kernels.h"
#include "dsp/fft/wide_route.h"

namespace morvik_fft {

// Eight-lane loads and stores of the radix-2/4/8 route's later stages.
// Eight consecutive interleaved complex values into separated lanes.
inline VCpx8 LoadInterleaved8(const Cpx* p) {
  V8 a;
  V8 b;
  std::memcpy(&a, p, sizeof(a));
  std::memcpy(&b, p + 4, sizeof(b));
  return VCpx8{KIVO_V8_SHUFFLE2(a, b, 0, 2, 4, 6, 8, 10, 12, 14), KIVO_V8_SHUFFLE2(a, b, 1, 3, 5, 7, 9, 11, 13, 15)};
}

inline void StoreInterleaved8(Cpx* p, VCpx8 v) {
  const V8 a = KIVO_V8_SHUFFLE2(v.r, v.i, 0, 8, 1, 9, 2, 10, 3, 11);
  const V8 b = KIVO_V8_SHUFFLE2(v.r, v.i, 4, 12, 5, 13, 6, 14, 7, 15);
  std::memcpy(p, &a, sizeof(a));
  std::memcpy(p + 4, &b, sizeof(b));
}

// ---- wide route: powers of two (see wide_route.h) ----

WideShape WideShapeOf(int32_t n) {
  int32_t bits = 0;
  while ((1 << bits) < n) ++bits;
  WideShape s{};
  s.first = (bits % 4 == 1 || bits % 4 == 3) ? 8 : 4;
  bits -= s.first == 8 ? 3 : 2;
  s.fours = bits % 4 == 2 ? 1 : 0;
  s.sixteens = (bits - 2 * s.fours) / 4;
  return s;
}

size_t WideTwiddleFloats(int32_t n) {
  const WideShape s = WideShapeOf(n);
  size_t floats = 0;
  int32_t m = s.first;
  for (int32_t i = 0; i < s.fours; ++i, m *= 4) floats += static_cast<size_t>(3 * m / 4) * kWideTwiddleFloats;
  for (int32_t i = 0; i < s.sixteens; ++i, m *= 16) {
    floats += static_cast<size_t>(15 * m / 4) * kWideTwiddleFloats;
  }
  return floats;
}

void PutWideTwiddle(float* t, int64_t num, int64_t step, int64_t den) {
  for (int j = 0; j < 4; ++j) {
    const double phase = -2.0 * M_PI * static_cast<double>(num + j * step) / static_cast<double>(den);
    const auto c = static_cast<float>(std::cos(phase));
    const auto si = static_cast<float>(std::sin(phase));
    t[2 * j] = c;
    t[2 * j + 1] = c;
    t[8 + 2 * j] = -si;
    t[8 + 2 * j + 1] = si;
  }
}

// A radix-4 pass on blocks of m: per four k, the twiddles of q = 1..3
// (e^(-2 pi i q k / 4m)). A radix-16 pass: per four k, those of its first
// radix-4 stage, then for r1 = 0..3 and q2 = 1..3 e^(-2 pi i q2 (r1 m + k) / 16m).
void FillWideTwiddles(float* t, int32_t n) {
  const WideShape s = WideShapeOf(n);
  int32_t m = s.first;
  for (int32_t i = 0; i < s.fours; ++i, m *= 4) {
    for (int32_t k = 0; k < m; k += 4) {
      for (int32_t q = 1; q < 4; ++q, t += kWideTwiddleFloats) PutWideTwiddle(t, q * k, q, 4 * m);
    }
  }
  for (int32_t i = 0; i < s.sixteens; ++i, m *= 16) {
    for (int32_t k = 0; k < m; k += 4) {
      for (int32_t q = 1; q < 4; ++q, t += kWideTwiddleFloats) PutWideTwiddle(t, q * k, q, 4 * m);
      for (int32_t r1 = 0; r1 < 4; ++r1) {
        for (int32_t q = 1; q < 4; ++q, t += kWideTwiddleFloats) {
          PutWideTwiddle(t, static_cast<int64_t>(q) * (r1 * m + k), q, 16 * static_cast<int64_t>(m));
        }
      }
    }
  }
}

}  // namespace morvik_fft

namespace {

using namespace morvik_fft;  // NOLINT: the kernel vocabulary of this file

// Four-lane plans below this length are portable plans.
constexpr int32_t kMinSimdLength = 15;

// Puts a radix-4 stage in front of a factor table of n/4, which then equals
// the table of n. False when the table would grow too long.
bool PrependRadix4(int32_t* factors, int32_t nfft) {
  const int32_t stages = factors[0];
  if (stages + 1 >= 29) return false;
  // Pairs and the algorithm flag move up by one pair.
  std::memmove(factors + 4, factors + 2, sizeof(int32_t) * static_cast<size_t>(2 * stages + 1));
  factors[0] = stages + 1;
  factors[1] *= 4;
  factors[2] = 4;
  factors[3] = nfft / 4;
  return true;
}

// Last radix-4 stage of the quarter-length route: combines the four lane
// spectra Y_i (lane i of lanes[j]) with the last twiddles into out.
template <bool Inverse>
void LastRadix4Of(Cpx* out, const VCpx* lanes, const Cpx* last, int32_t q) {
  auto conj_if = [](VCpx v) { return Inverse ? Conj(v) : v; };
  int32_t j = 0;
  for (; j + 4 <= q; j += 4) {
    morvik_fft::V4 r0 = lanes[j].r, r1 = lanes[j + 1].r, r2 = lanes[j + 2].r, r3 = lanes[j + 3].r;
    morvik_fft::V4 i0 = lanes[j].i, i1 = lanes[j + 1].i, i2 = lanes[j + 2].i, i3 = lanes[j + 3].i;
    morvik_fft::Transpose4(r0, r1, r2, r3);
    morvik_fft::Transpose4(i0, i1, i2, i3);
    VCpx v[4] = {conj_if(VCpx{r0, i0}), conj_if(VCpx{r1, i1}), conj_if(VCpx{r2, i2}),
                 conj_if(VCpx{r3, i3})};
    v[1] = Mul(v[1], morvik_fft::LoadInterleaved(last + j));
    v[2] = Mul(v[2], morvik_fft::LoadInterleaved(last + q + j));
    v[3] = Mul(v[3], morvik_fft::LoadInterleaved(last + 2 * q + j));
    morvik_fft::Butterfly4(v);
    morvik_fft::StoreInterleaved(out + j, conj_if(v[0]));
    morvik_fft::StoreInterleaved(out + j + q, conj_if(v[1]));
    morvik_fft::StoreInterleaved(out + j + 2 * q, conj_if(v[2]));
    morvik_fft::StoreInterleaved(out + j + 3 * q, conj_if(v[3]));
  }
  for (; j < q; ++j) {
    Cpx v[4];
    for (int32_t s = 0; s < 4; ++s) {
      Cpx y = morvik_fft::Lane(lanes[j], s);
      if (Inverse) y = Conj(y);
      v[s] = s == 0 ? y : Mul(y, last[(s - 1) * q + j]);
    }
    morvik_fft::Butterfly4(v);
    for (int32_t s = 0; s < 4; ++s) out[j + s * q] = Inverse ? Conj(v[s]) : v[s];
  }
}

KIVO_FFT_X86_CLONES void AnyRadixSimd(Cpx* out, const Cpx* in, const int32_t* factors,
                                      const Cpx* twiddles, Cpx* buffer, bool inverse,
                                      bool scaled) {
  const int32_t q = factors[1] * factors[2 * factors[0]];
  auto load = [in](int32_t idx) { return morvik_fft::LoadInterleaved(in + 4 * idx); };
  // q four-lane values fill exactly the n complex values of out or buffer.
  VCpx* lanes = morvik_fft::RunStages<VCpx>(
      reinterpret_cast<VCpx*>(out), reinterpret_cast<VCpx*>(buffer), load, factors, twiddles,
      inverse, scaled, 0.25f / static_cast<float>(q), morvik_fft::kSqrtHalfAnyRadix, 1);
  if (inverse) {
    LastRadix4Of<true>(out, lanes, twiddles + q, q);
  } else {
    LastRadix4Of<false>(out, lanes, twiddles + q, q);
  }
}

// First stage of the radix-2/4/8 route, four groups per step (P is 4 or 8).
template <int P, bool Inverse>
void Radix248FirstOf(Cpx* dst, const Cpx* in, int32_t fstride, float scale) {
  for (int32_t g = 0; g < fstride; g += 4) {
    VCpx v[P];
    for (int32_t q = 0; q < P; ++q) {
      VCpx x = morvik_fft::LoadInterleaved(in + g + q * fstride);
      if constexpr (Inverse) x = morvik_fft::Scale(Conj(x), scale);
      v[q] = x;
    }
    morvik_fft::ButterflyOf<P>(v, morvik_fft::kSqrtHalf);
    // Group g + l's outputs r .. r + 3 are lane l of v[r .. r + 3]: a
    // transpose turns them into four runs of consecutive values.
    for (int32_t r = 0; r < P; r += 4) {
      VCpx y[4];
      for (int32_t k = 0; k < 4; ++k) y[k] = Inverse ? Conj(v[r + k]) : v[r + k];
      morvik_fft::Transpose4(y[0].r, y[1].r, y[2].r, y[3].r);
      morvik_fft::Transpose4(y[0].i, y[1].i, y[2].i, y[3].i);
      for (int32_t l = 0; l < 4; ++l) morvik_fft::StoreInterleaved(dst + (g + l) * P + r, y[l]);
    }
  }
}

// Later stage of the radix-2/4/8 route, eight values of k per step where m
// allows (the lanes of each half do exactly what the four-lane form does, so
// the results are the same), else four.
template <int P, bool Inverse>
void Radix248LaterOf(Cpx* dst, const Cpx* src, const Cpx* tw, int32_t m, int32_t fstride) {
  if (m % 8 == 0) {
    for (int32_t g = 0; g < fstride; ++g) {
      for (int32_t k = 0; k < m; k += 8) {
        VCpx8 v[P];
        v[0] = LoadInterleaved8(src + g * m + k);
        if constexpr (Inverse) v[0] = Conj(v[0]);
        for (int32_t q = 1; q < P; ++q) {
          VCpx8 x = LoadInterleaved8(src + (g + q * fstride) * m + k);
          if constexpr (Inverse) x = Conj(x);
          v[q] = Mul(x, LoadInterleaved8(tw + (q - 1) * m + k));
        }
        morvik_fft::ButterflyOf<P>(v, morvik_fft::kSqrtHalf);
        for (int32_t r = 0; r < P; ++r) {
          StoreInterleaved8(dst + g * P * m + k + r * m, Inverse ? Conj(v[r]) : v[r]);
        }
      }
    }
    return;
  }
  for (int32_t g = 0; g < fstride; ++g) {
    for (int32_t k = 0; k < m; k += 4) {
      VCpx v[P];
      v[0] = morvik_fft::LoadInterleaved(src + g * m + k);
      if constexpr (Inverse) v[0] = Conj(v[0]);
      for (int32_t q = 1; q < P; ++q) {
        VCpx x = morvik_fft::LoadInterleaved(src + (g + q * fstride) * m + k);
        if constexpr (Inverse) x = Conj(x);
        v[q] = Mul(x, morvik_fft::LoadInterleaved(tw + (q - 1) * m + k));
      }
      morvik_fft::ButterflyOf<P>(v, morvik_fft::kSqrtHalf);
      for (int32_t r = 0; r < P; ++r) {
        morvik_fft::StoreInterleaved(dst + g * P * m + k + r * m, Inverse ? Conj(v[r]) : v[r]);
      }
    }
  }
}

// Radix-2/4/8 route, four butterflies per step: first-stage groups four at a
// time, later stages four values of k at a time. Needs f and every mstride to
// be multiples of 4 (every power of two of 16 or more); anything else runs on
// single values.
KIVO_FFT_X86_CLONES void Radix248Simd(Cpx* out, const Cpx* in, const int32_t* factors, const Cpx* twiddles,
                                      Cpx* buffer, bool inverse) {
  const int32_t stages = factors[0];
  int32_t fstride = factors[1];
  const int32_t first_radix = factors[2 * stages];
  const int32_t nfft = fstride * first_radix;
  const float scale = 1.0f / static_cast<float>(nfft);
  bool four_wide = fstride % 4 == 0 && (first_radix == 4 || first_radix == 8);
  for (int32_t s = 1; s < stages; ++s) four_wide = four_wide && factors[2 * s + 1] % 4 == 0;
  if (!four_wide) {
    auto load = [in](int32_t idx) { return in[idx]; };
    morvik_fft::RunStages<Cpx>(out, buffer, load, factors, twiddles, inverse, inverse, scale,
                               morvik_fft::kSqrtHalf, 0);
    return;
  }
  Cpx* dst = ((stages - 1) % 2 == 0) ? out : buffer;
  Cpx* other = (dst == out) ? buffer : out;
  morvik_fft::WithRadix(first_radix, [&](auto radix) {
    constexpr int kP = decltype(radix)::value;
    if constexpr (kP == 4 || kP == 8) {
      if (inverse) {
        Radix248FirstOf<kP, true>(dst, in, fstride, scale);
      } else {
        Radix248FirstOf<kP, false>(dst, in, fstride, scale);
      }
    }
  });
  const Cpx* tw = twiddles;
  for (int32_t s = stages - 1; s > 0; --s) {
    const int32_t p = factors[2 * s];
    const int32_t m = factors[2 * s + 1];
    fstride /= p;
    Cpx* src = dst;
    dst = other;
    other = src;
    morvik_fft::WithRadix(p, [&](auto radix) {
      constexpr int kP = decltype(radix)::value;
      if constexpr (kP >= 2 && kP <= 5) {
        if (inverse) {
          Radix248LaterOf<kP, true>(dst, src, tw, m, fstride);
        } else {
          Radix248LaterOf<kP, false>(dst, src, tw, m, fstride);
        }
      }
    });
    tw += (p - 1) * m;
  }
}

// ---- wide route passes (shape and tables in wide_route.h) ----

KIVO_FFT_INLINE void Butterfly4W(V8& a, V8& b, V8& c, V8& d) {
  const V8 s0 = a + c;
  const V8 s1 = a - c;
  const V8 s2 = b + d;
  const V8 s3 = MulNegIW(b - d);
  a = s0 + s2;
  c = s0 - s2;
  b = s1 + s3;
  d = s1 - s3;
}

KIVO_FFT_INLINE void Butterfly8W(V8* v) {
  V8 e0 = v[0], e1 = v[2], e2 = v[4], e3 = v[6];
  V8 o0 = v[1], o1 = v[3], o2 = v[5], o3 = v[7];
  Butterfly4W(e0, e1, e2, e3);
  Butterfly4W(o0, o1, o2, o3);
  const V8 h = V8{kSqrtHalf, kSqrtHalf, kSqrtHalf, kSqrtHalf, kSqrtHalf, kSqrtHalf, kSqrtHalf, kSqrtHalf};
  o1 = (o1 + MulNegIW(o1)) * h;  // e^(-i pi/4)
  o2 = MulNegIW(o2);             // e^(-i pi/2)
  o3 = (MulNegIW(o3) - o3) * h;  // e^(-3i pi/4)
  v[0] = e0 + o0;
  v[4] = e0 - o0;
  v[1] = e1 + o1;
  v[5] = e1 - o1;
  v[2] = e2 + o2;
  v[6] = e2 - o2;
  v[3] = e3 + o3;
  v[7] = e3 - o3;
}

// 4x4 transpose of complex values: row l of the result holds value l of
// each input.
KIVO_FFT_INLINE void TransposeCpx4(V8& y0, V8& y1, V8& y2, V8& y3) {
  const V8 t0 = KIVO_V8_SHUFFLE2(y0, y1, 0, 1, 8, 9, 4, 5, 12, 13);
  const V8 t1 = KIVO_V8_SHUFFLE2(y0, y1, 2, 3, 10, 11, 6, 7, 14, 15);
  const V8 t2 = KIVO_V8_SHUFFLE2(y2, y3, 0, 1, 8, 9, 4, 5, 12, 13);
  const V8 t3 = KIVO_V8_SHUFFLE2(y2, y3, 2, 3, 10, 11, 6, 7, 14, 15);
  y0 = KIVO_V8_SHUFFLE2(t0, t2, 0, 1, 2, 3, 8, 9, 10, 11);
  y1 = KIVO_V8_SHUFFLE2(t1, t3, 0, 1, 2, 3, 8, 9, 10, 11);
  y2 = KIVO_V8_SHUFFLE2(t0, t2, 4, 5, 6, 7, 12, 13, 14, 15);
  y3 = KIVO_V8_SHUFFLE2(t1, t3, 4, 5, 6, 7, 12, 13, 14, 15);
}

// First pass: group g < f gets the P-point DFT of in[g + q f] at
// dst[g P ...], four groups at a time. The inverse conjugates and scales on
// load (and the last pass conjugates on store).
template <int P, bool Inverse>
KIVO_FFT_INLINE void WideFirstOf(Cpx* dst, const Cpx* in, int32_t f, float scale) {
  const V8 sc = V8{scale, scale, scale, scale, scale, scale, scale, scale};
  for (int32_t g = 0; g < f; g += 4) {
    V8 v[P];
    for (int32_t q = 0; q < P; ++q) {
      const V8 x = LoadW(in + g + q * f);
      v[q] = Inverse ? ConjW(x) * sc : x;
    }
    if constexpr (P == 4) {
      Butterfly4W(v[0], v[1], v[2], v[3]);
    } else {
      Butterfly8W(v);
    }
    for (int32_t r = 0; r < P; r += 4) {
      TransposeCpx4(v[r], v[r + 1], v[r + 2], v[r + 3]);
      for (int32_t l = 0; l < 4; ++l) StoreW(dst + (g + l) * P + r, v[r + l]);
    }
  }
}

// Radix-4 pass over blocks of m (f = n / 4m output blocks).
template <bool ConjOut>
KIVO_FFT_INLINE void WideLater4Of(Cpx* dst, const Cpx* src, const float* tw, int32_t m, int32_t f) {
  for (int32_t g = 0; g < f; ++g) {
    const float* t = tw;
    for (int32_t k = 0; k < m; k += 4, t += 3 * kWideTwiddleFloats) {
      V8 v0 = LoadW(src + g * m + k);
      V8 v1 = TwiddleW(LoadW(src + (g + f) * m + k), t);
      V8 v2 = TwiddleW(LoadW(src + (g + 2 * f) * m + k), t + kWideTwiddleFloats);
      V8 v3 = TwiddleW(LoadW(src + (g + 3 * f) * m + k), t + 2 * kWideTwiddleFloats);
      Butterfly4W(v0, v1, v2, v3);
      Cpx* o = dst + g * 4 * m + k;
      StoreW(o, ConjOut ? ConjW(v0) : v0);
      StoreW(o + m, ConjOut ? ConjW(v1) : v1);
      StoreW(o + 2 * m, ConjOut ? ConjW(v2) : v2);
      StoreW(o + 3 * m, ConjOut ? ConjW(v3) : v3);
    }
  }
}

// Radix-16 pass over blocks of m (f = n / 16m output blocks): a radix-4
// stage to blocks of 4m and the next one to blocks of 16m, in registers.
template <bool ConjOut>
KIVO_FFT_INLINE void WideLater16Of(Cpx* dst, const Cpx* src, const float* tw, int32_t m, int32_t f) {
  for (int32_t g = 0; g < f; ++g) {
    const float* t = tw;
    for (int32_t k = 0; k < m; k += 4, t += 15 * kWideTwiddleFloats) {
      V8 a[4][4];  // [q2][r1]: the first stage's outputs
      for (int32_t q2 = 0; q2 < 4; ++q2) {
        for (int32_t q1 = 0; q1 < 4; ++q1) {
          const V8 x = LoadW(src + (g + (q2 + 4 * q1) * f) * m + k);
          a[q2][q1] = q1 == 0 ? x : TwiddleW(x, t + (q1 - 1) * kWideTwiddleFloats);
        }
        Butterfly4W(a[q2][0], a[q2][1], a[q2][2], a[q2][3]);
      }
      const float* tb = t + 3 * kWideTwiddleFloats;
      for (int32_t r1 = 0; r1 < 4; ++r1) {
        V8 b[4];
        for (int32_t q2 = 0; q2 < 4; ++q2) {
          b[q2] = q2 == 0 ? a[0][r1] : TwiddleW(a[q2][r1], tb + (3 * r1 + q2 - 1) * kWideTwiddleFloats);
        }
        Butterfly4W(b[0], b[1], b[2], b[3]);
        Cpx* o = dst + g * 16 * m + r1 * m + k;
        for (int32_t r2 = 0; r2 < 4; ++r2) StoreW(o + r2 * 4 * m, ConjOut ? ConjW(b[r2]) : b[r2]);
      }
    }
  }
}

}  // namespace

namespace morvik_fft {

KIVO_FFT_X86_CLONES void WideRoute(Cpx* out, const Cpx* in, int32_t n, const float* tw, Cpx* buffer,
                                   bool inverse) {
  const WideShape s = WideShapeOf(n);
  int32_t left = s.fours + s.sixteens;  // passes after the first
  Cpx* dst = (left % 2 == 0) ? out : buffer;
  Cpx* other = (dst == out) ? buffer : out;
  const float scale = 1.0f / static_cast<float>(n);
  if (s.first == 8) {
    if (inverse) {
      WideFirstOf<8, true>(dst, in, n / 8, scale);
    } else {
      WideFirstOf<8, false>(dst, in, n / 8, scale);
    }
  } else if (inverse) {
    WideFirstOf<4, true>(dst, in, n / 4, scale);
  } else {
    WideFirstOf<4, false>(dst, in, n / 4, scale);
  }
  int32_t m = s.first;
  for (int32_t i = 0; i < s.fours + s.sixteens; ++i) {
    const Cpx* src = dst;
    dst = other;
    other = const_cast<Cpx*>(src);
    const bool conj_out = inverse && --left == 0;
    if (i < s.fours) {
      if (conj_out) {
        WideLater4Of<true>(dst, src, tw, m, n / (4 * m));
      } else {
        WideLater4Of<false>(dst, src, tw, m, n / (4 * m));
      }
      tw += static_cast<size_t>(3 * m / 4) * kWideTwiddleFloats;
      m *= 4;
    } else {
      if (conj_out) {
        WideLater16Of<true>(dst, src, tw, m, n / (16 * m));
      } else {
        WideLater16Of<false>(dst, src, tw, m, n / (16 * m));
      }
      tw += static_cast<size_t>(15 * m / 4) * kWideTwiddleFloats;
      m *= 16;
    }
  }
}

}  // namespace morvik_fft

namespace {

ne10_fft_c2c_plan_int32_t* AllocC2cInt32Block(int32_t nfft) {
  if (nfft < 1) return nullptr;
  const size_t n = static_cast<size_t>(nfft);
  const size_t head = morvik_fft::AlignUp8(sizeof(ne10_fft_c2c_plan_int32_t));
  const size_t size = head + sizeof(int32_t) * MORVIK_NE10_FACTOR_WORDS +
                      sizeof(ne10_fft_cpx_int32_t) * (n + n);
  auto* block = static_cast<uint8_t*>(std::calloc(1, size));
  if (block == nullptr) return nullptr;
  auto* plan = reinterpret_cast<ne10_fft_c2c_plan_int32_t*>(block);
  plan->nfft = nfft;
  plan->factors = reinterpret_cast<int32_t*>(block + head);
  plan->twiddles = reinterpret_cast<ne10_fft_cpx_int32_t*>(plan->factors + MORVIK_NE10_FACTOR_WORDS);
  plan->buffer = plan->twiddles + n;
  plan->last_twiddles = nullptr;
  return plan;
}

}  // namespace

extern "C" {

void MORVIK_ne10_mixed_radix_generic_butterfly_float32_simd(ne10_fft_cpx_float32_t* out,
                                                            const ne10_fft_cpx_float32_t* in,
                                                            const int32_t* factors,
                                                            const ne10_fft_cpx_float32_t* twiddles,
                                                            ne10_fft_cpx_float32_t* buffer,
                                                            int32_t is_scaled) {
  AnyRadixSimd(out, in, factors, twiddles, buffer, false, is_scaled != 0);
}

void MORVIK_ne10_mixed_radix_generic_butterfly_inverse_float32_simd(
    ne10_fft_cpx_float32_t* out, const ne10_fft_cpx_float32_t* in, const int32_t* factors,
    const ne10_fft_cpx_float32_t* twiddles, ne10_fft_cpx_float32_t* buffer, int32_t is_scaled) {
  AnyRadixSimd(out, in, factors, twiddles, buffer, true, is_scaled != 0);
}

void MORVIK_ne10_mixed_radix_fft_forward_float32_simd(ne10_fft_cpx_float32_t* out,
                                                      const ne10_fft_cpx_float32_t* in,
                                                      const int32_t* factors,
                                                      const ne10_fft_cpx_float32_t* twiddles,
                                                      ne10_fft_cpx_float32_t* buffer) {
  Radix248Simd(out, in, factors, twiddles, buffer, false);
}

void MORVIK_ne10_mixed_radix_fft_backward_float32_simd(ne10_fft_cpx_float32_t* out,
                                                       const ne10_fft_cpx_float32_t* in,
                                                       const int32_t* factors,
                                                       const ne10_fft_cpx_float32_t* twiddles,
                                                       ne10_fft_cpx_float32_t* buffer) {
  Radix248Simd(out, in, factors, twiddles, buffer, true);
}

ne10_fft_c2c_plan_float32_t* MORVIK_ne10_fft_alloc_c2c_float32_simd(int32_t nfft) {
  if (nfft < kMinSimdLength) return MORVIK_ne10_fft_alloc_c2c_float32_c(nfft);
  // Wide-route tables go past the scratch buffer, from a 32-byte boundary.
  const bool wide = WideLength(nfft);
  const size_t wide_bytes = wide ? WideTwiddleFloats(nfft) * sizeof(float) + 32 : 0;
  ne10_fft_c2c_plan_float32_t* plan = morvik_fft::AllocC2cPlanBlock(nfft, wide_bytes);
  if (plan == nullptr) return nullptr;
  morvik_fft::FillC2cSuperTwiddles(plan->super_twiddles, nfft);
  const bool quarter = nfft % 4 == 0;
  if (quarter) {
    plan->nfft = nfft / 4;
    plan->last_twiddles = plan->twiddles + nfft / 4;
  }
  if (MORVIK_ne10_factor(plan->nfft, plan->factors, MORVIK_NE10_FACTOR_EIGHT_FIRST_STAGE) != 0) {
    std::free(plan);
    return nullptr;
  }
  if (morvik_fft::AlgorithmFlag(plan->factors) == MORVIK_NE10_FFT_ALG_DEFAULT) {
    if (quarter) {
      plan->nfft = nfft;
      plan->last_twiddles = nullptr;
      if (!PrependRadix4(plan->factors, nfft)) {
        std::free(plan);
        return nullptr;
      }
    }
    MORVIK_ne10_fft_generate_twiddles_float32(plan->twiddles, plan->factors, nfft);
    if (wide) {
      const auto end = reinterpret_cast<uintptr_t>(plan->buffer + nfft);
      auto* tables = reinterpret_cast<float*>((end + 31u) & ~static_cast<uintptr_t>(31u));
      FillWideTwiddles(tables, nfft);
      plan->last_twiddles = reinterpret_cast<Cpx*>(tables);
    }
    return plan;
  }
  if (!quarter || !morvik_fft::FactorsSupported(plan->factors)) {
    std::free(plan);
    return nullptr;
  }
  MORVIK_ne10_fft_generate_twiddles_float32(plan->twiddles, plan->factors, nfft / 4);
  MORVIK_ne10_fft_generate_twiddles_line_float32(plan->last_twiddles, nfft / 4, 1, 4, nfft);
  plan->nfft = nfft;
  return plan;
}

ne10_fft_c2c_plan_int32_t* MORVIK_ne10_fft_alloc_c2c_int32_simd(int32_t nfft) {
  ne10_fft_c2c_plan_int32_t* plan = AllocC2cInt32Block(nfft);
  if (plan == nullptr) return nullptr;
  const bool quarter = nfft % 4 == 0;
  if (quarter) {
    plan->nfft = nfft / 4;
    plan->last_twiddles = plan->twiddles + nfft / 4;
  }
  if (MORVIK_ne10_factor(plan->nfft, plan->factors, MORVIK_NE10_FACTOR_EIGHT_FIRST_STAGE) != 0) {
    std::free(plan);
    return nullptr;
  }
  if (morvik_fft::AlgorithmFlag(plan->factors) == MORVIK_NE10_FFT_ALG_DEFAULT) {
    if (quarter) {
      plan->nfft = nfft;
      plan->last_twiddles = nullptr;
      if (!PrependRadix4(plan->factors, nfft)) {
        std::free(plan);
        return nullptr;
      }
    }
    MORVIK_ne10_fft_generate_twiddles_int32(plan->twiddles, plan->factors, nfft);
    return plan;
  }
  if (!quarter || !morvik_fft::FactorsSupported(plan->factors)) {
    std::free(plan);
    return nullptr;
  }
  MORVIK_ne10_fft_generate_twiddles_int32(plan->twiddles, plan->factors, nfft / 4);
  morvik_fft::GenerateTwiddlesLineInt32(plan->last_twiddles, nfft / 4, 1, 4, nfft);
  plan->nfft = nfft;
  return plan;
}

void MORVIK_ne10_fft_c2c_1d_float32_simd(ne10_fft_cpx_float32_t* out,
                                         const ne10_fft_cpx_float32_t* in,
                                         ne10_fft_c2c_plan_float32_t* plan, int32_t inverse) {
  if (plan->nfft < kMinSimdLength) {
    MORVIK_ne10_fft_c2c_1d_float32_c(out, in, plan, inverse);
    return;
  }
  const int32_t alg = morvik_fft::AlgorithmFlag(plan->factors);
  if (alg == MORVIK_NE10_FFT_ALG_ANY) {
    if (inverse != 0) {
      MORVIK_ne10_mixed_radix_generic_butterfly_inverse_float32_simd(
          out, in, plan->factors, plan->twiddles, plan->buffer, plan->is_backward_scaled);
    } else {
      MORVIK_ne10_mixed_radix_generic_butterfly_float32_simd(
          out, in, plan->factors, plan->twiddles, plan->buffer, plan->is_forward_scaled);
    }
  } else if (alg == MORVIK_NE10_FFT_ALG_DEFAULT && plan->last_twiddles != nullptr &&
             WideLength(plan->nfft)) {
    WideRoute(out, in, plan->nfft, reinterpret_cast<const float*>(plan->last_twiddles), plan->buffer,
              inverse != 0);
  } else if (alg == MORVIK_NE10_FFT_ALG_DEFAULT) {
    if (inverse != 0) {
      MORVIK_ne10_mixed_radix_fft_backward_float32_simd(out, in, plan->factors, plan->twiddles,
                                                        plan->buffer);
    } else {
      MORVIK_ne10_mixed_radix_fft_forward_float32_simd(out, in, plan->factors, plan->twiddles,
                                                       plan->buffer);
    }
  }
}

}  // extern "C"
