// Four-lane real FFT. Powers of two from 256 run the wide complex route of
// N/2 on the samples taken as complex pairs and a split step on eight-float
// vectors; powers of two from 16 below that run four real transforms of N/4
// at once (lane i carries x[4t + i]) and one combining radix-4 stage; other
// lengths run the four-lane complex FFT of N/2 and a four-bin split.

#include <cstring>

#include "dsp/fft/ne10_fft_kernels.h"
#include "dsp/fft/ne10_fft_r2c.h"
#include "dsp/fft/ne10_fft_r2c_internal.h"
#include "dsp/fft/ne10_rfft_kernels.h"
#include "dsp/fft/wide_route.h"

namespace {

using namespace morvik_fft;  // NOLINT: the kernel vocabulary of this file

constexpr int32_t kSimdMinLength = 16;
constexpr int32_t kComplexSimdMinLength = 15;

// Twiddle t_q(k), q = 1..3, of the combining stage as a vector
// {1, t_1, t_2, t_3}.
inline void SuperTwiddleVector(const Cpx* stw, int32_t k, V4& tr, V4& ti) {
  const Cpx* block = stw + 12 * (k / 4) + k % 4;
  tr = V4{1.0f, block[0].r, block[4].r, block[8].r};
  ti = V4{0.0f, block[0].i, block[4].i, block[8].i};
}

// Combines the lane spectra (packed views of length L = N/4) into the bins of
// N: X[0] at out[0], X[N/2] at out[1], X[k] at out[2k], out[2k + 1].
void CombineLanes(float* out, const F4* lanes, const Cpx* stw, int32_t n) {
  const int32_t sub = n / 4;
  const V4 z = lanes[0].v;
  out[0] = z[0] + z[1] + z[2] + z[3];
  out[1] = z[0] - z[1] + z[2] - z[3];
  out[2 * sub] = z[0] - z[2];
  out[2 * sub + 1] = z[3] - z[1];
  for (int32_t k = 1; k < sub / 2; ++k) {
    V4 tr, ti;
    SuperTwiddleVector(stw, k, tr, ti);
    const V4 re = lanes[2 * k - 1].v;
    const V4 im = lanes[2 * k].v;
    const V4 pr = re * tr - im * ti;  // lane 0 stays A[k]
    const V4 pi = re * ti + im * tr;
    const float s0r = pr[0] + pr[2], s0i = pi[0] + pi[2];
    const float s1r = pr[0] - pr[2], s1i = pi[0] - pi[2];
    const float s2r = pr[1] + pr[3], s2i = pi[1] + pi[3];
    const float s3r = pr[1] - pr[3], s3i = pi[1] - pi[3];
    float* bk = out + 2 * k;
    float* blk = out + 2 * (sub + k);
    float* b2lk = out + 2 * (2 * sub - k);
    float* bl_k = out + 2 * (sub - k);
    bk[0] = s0r + s2r;
    bk[1] = s0i + s2i;
    blk[0] = s1r + s3i;
    blk[1] = s1i - s3r;
    b2lk[0] = s0r - s2r;
    b2lk[1] = s2i - s0i;
    bl_k[0] = s1r - s3i;
    bl_k[1] = -(s1i + s3r);
  }
  const V4 m = lanes[sub - 1].v;
  const float diff = (m[1] - m[3]) * kSqrtHalf;
  const float sum = (m[1] + m[3]) * kSqrtHalf;
  out[sub] = m[0] + diff;
  out[sub + 1] = -m[2] - sum;
  out[3 * sub] = m[0] - diff;
  out[3 * sub + 1] = m[2] - sum;
}

// Inverse of CombineLanes: the four lane spectra, each multiplied by 4, from
// bins laid out as CombineLanes writes them.
void SplitLanes(F4* lanes, const float* in, const Cpx* stw, int32_t n) {
  const int32_t sub = n / 4;
  const float sum = in[0] + in[1];
  const float dif = in[0] - in[1];
  const float u2 = in[2 * sub] + in[2 * sub];
  const float v2 = in[2 * sub + 1] + in[2 * sub + 1];
  lanes[0] = F4{V4{sum + u2, dif - v2, sum - u2, dif + v2}};
  for (int32_t k = 1; k < sub / 2; ++k) {
    const float* p0 = in + 2 * k;
    const float* p1 = in + 2 * (sub + k);
    const float* p2 = in + 2 * (2 * sub - k);  // conjugated on use
    const float* p3 = in + 2 * (sub - k);      // conjugated on use
    const float s02r = p0[0] + p2[0], s02i = p0[1] - p2[1];
    const float d02r = p0[0] - p2[0], d02i = p0[1] + p2[1];
    const float s13r = p1[0] + p3[0], s13i = p1[1] - p3[1];
    const float d13r = p1[0] - p3[0], d13i = p1[1] + p3[1];
    // 4a, 4b = d02 + i d13, 4c, 4d = d02 - i d13; then times conj(t_q).
    const V4 re{s02r + s13r, d02r - d13i, s02r - s13r, d02r + d13i};
    const V4 im{s02i + s13i, d02i + d13r, s02i - s13i, d02i - d13r};
    V4 tr, ti;
    SuperTwiddleVector(stw, k, tr, ti);
    lanes[2 * k - 1] = F4{re * tr + im * ti};
    lanes[2 * k] = F4{im * tr - re * ti};
  }
  const float m1r = in[sub], m1i = in[sub + 1];
  const float m2r = in[3 * sub], m2i = in[3 * sub + 1];
  const float al = m1r - m2r;
  const float be = m1i + m2i;
  lanes[sub - 1] = F4{V4{(m1r + m2r) + (m1r + m2r), (al - be) / kSqrtHalf,
                         (m2i - m1i) + (m2i - m1i), (-be - al) / kSqrtHalf}};
}

inline V4 Reverse(V4 v) { return KIVO_V4_SHUFFLE1(v, 3, 2, 1, 0); }

// Loads z[k .. k+3] reversed in lane order from z[k - 3 .. k].
inline VCpx LoadReversed(const Cpx* z_low) {
  const VCpx v = LoadInterleaved(z_low);
  return VCpx{Reverse(v.r), Reverse(v.i)};
}

inline void StoreReversed(Cpx* low, VCpx v) {
  StoreInterleaved(low, VCpx{Reverse(v.r), Reverse(v.i)});
}

// Four complex values in reverse order.
KIVO_FFT_INLINE V8 ReverseW(V8 v) { return KIVO_V8_SHUFFLE1(v, 6, 7, 4, 5, 2, 3, 0, 1); }

// Two complex values as four doubles. The split steps of the wide road work
// in double precision: in single precision their own roundings cost about
// half a decibel of the whole transform's accuracy, more than the route's
// lane stages it replaces lose. The price is time: at 512 the two split
// steps of a round trip take about as long as its two complex transforms.
// A hand-written AVX2 form with a third fewer instructions (one per
// widening or rounding of four values) saved under a tenth of that and
// nothing measurable of the round trip, so the compiler's form stays.
typedef double V4d __attribute__((vector_size(32), aligned(4), may_alias));
typedef int64_t V4l __attribute__((vector_size(32)));
#if defined(__clang__)
#define KIVO_V4D_SHUFFLE1(a, ...) __builtin_shufflevector((a), (a), __VA_ARGS__)
#else
#define KIVO_V4D_SHUFFLE1(a, ...) __builtin_shuffle((a), V4l{__VA_ARGS__})
#endif

KIVO_FFT_INLINE V4d LoadTwiddleD(const double* p) {
  V4d v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

KIVO_FFT_INLINE V4d SwapPairsD(V4d v) { return KIVO_V4D_SHUFFLE1(v, 1, 0, 3, 2); }

// The two pairs of four complex values: values 0, 1 and values 2, 3.
KIVO_FFT_INLINE V4d LowD(V8 v) { return __builtin_convertvector(__builtin_shufflevector(v, v, 0, 1, 2, 3), V4d); }
KIVO_FFT_INLINE V4d HighD(V8 v) { return __builtin_convertvector(__builtin_shufflevector(v, v, 4, 5, 6, 7), V4d); }

// Rounds each value once, to the nearest float.
KIVO_FFT_INLINE V8 ToFloats(V4d low, V4d high) {
  const V4 l = __builtin_convertvector(low, V4);
  const V4 h = __builtin_convertvector(high, V4);
  return __builtin_shufflevector(l, h, 0, 1, 2, 3, 4, 5, 6, 7);
}

// The split steps' common loop, k = 1 .. h/2 in blocks of four: with
// F = src[k], G = conj(src[h - k]) and w the split twiddle (conjugated for the
// backward step), dst[k] = (F + G + (F - G) w) / 2 and
// dst[h - k] = conj(F + G - (F - G) w) / 2. Bins k and h - k depend on
// src[k] and src[h - k] only and each step reads its two blocks before
// writing them, so dst may be src. The last block's mirror meets it at h/2
// and is stored second, as in the scalar split. The inputs are halved on the
// way in (exact), so that e + t and e - t are the outputs.
template <bool ConjTwiddle>
KIVO_FFT_INLINE void SplitPairsWide(Cpx* dst, const Cpx* src, const double* tw, int32_t h) {
  const V4d half = V4d{0.5, 0.5, 0.5, 0.5};
  const V4d half_conj = V4d{0.5, -0.5, 0.5, -0.5};
  const V4d conj = V4d{1.0, -1.0, 1.0, -1.0};
  for (int32_t k = 1; k <= h / 2; k += 4, tw += 16) {
    const V8 fv = LoadW(src + k);
    const V8 gv = ReverseW(LoadW(src + h - k - 3));
    V4d out[2][2];
    for (int32_t p = 0; p < 2; ++p) {
      const V4d f = half * (p == 0 ? LowD(fv) : HighD(fv));
      const V4d g = half_conj * (p == 0 ? LowD(gv) : HighD(gv));
      const V4d e = f + g;
      const V4d d = f - g;
      const V4d dw = d * LoadTwiddleD(tw + 8 * p);
      const V4d sw = SwapPairsD(d) * LoadTwiddleD(tw + 8 * p + 4);
      const V4d t = ConjTwiddle ? dw - sw : dw + sw;
      out[0][p] = e + t;
      out[1][p] = conj * (e - t);
    }
    StoreW(dst + k, ToFloats(out[0][0], out[0][1]));
    StoreW(dst + h - k - 3, ReverseW(ToFloats(out[1][0], out[1][1])));
  }
}

// Forward split of the wide road, in place: z (h values, the complex DFT of
// the sample pairs) becomes the packed spectrum (h + 1 values).
KIVO_FFT_X86_CLONES void SplitR2cWide(Cpx* z, const double* tw, int32_t h) {
  const Cpx z0 = z[0];
  SplitPairsWide<false>(z, z, tw, h);
  z[0] = Cpx{z0.r + z0.i, 0.0f};
  z[h] = Cpx{z0.r - z0.i, 0.0f};
}

// Backward split of the wide road: the packed spectrum `in` (h + 1 values,
// only read) to the h values whose inverse complex DFT gives the sample pairs
// (times 1/h).
KIVO_FFT_X86_CLONES void SplitC2rWide(Cpx* z, const Cpx* in, const double* tw, int32_t h) {
  SplitPairsWide<true>(z, in, tw, h);
  z[0] = Cpx{0.5f * (in[0].r + in[h].r), 0.5f * (in[0].r - in[h].r)};
}

}  // namespace

extern "C" {

KIVO_FFT_X86_CLONES void MORVIK_ne10_fft_split_r2c_1d_float32_simd(
    ne10_fft_cpx_float32_t* out, const ne10_fft_cpx_float32_t* z, const ne10_fft_cpx_float32_t* w,
    int32_t h) {
  int32_t k = 1;
  if (h >= 8) {
    const V4 half = Splat(0.5f);
    for (; k + 3 < h / 2; k += 4) {
      const VCpx f = LoadInterleaved(z + k);
      const VCpx g = Conj(LoadReversed(z + h - k - 3));
      const VCpx e = Add(f, g);
      const VCpx t = Mul(Sub(f, g), LoadInterleaved(w + k - 1));
      StoreInterleaved(out + k, VCpx{half * (e.r + t.r), half * (e.i + t.i)});
      StoreReversed(out + h - k - 3, VCpx{half * (e.r - t.r), half * (t.i - e.i)});
    }
  }
  SplitR2cScalar(out, z, w, h, k);
}

KIVO_FFT_X86_CLONES void MORVIK_ne10_fft_split_c2r_1d_float32_simd(
    ne10_fft_cpx_float32_t* z, const ne10_fft_cpx_float32_t* in, const ne10_fft_cpx_float32_t* w,
    int32_t h) {
  int32_t k = 1;
  if (h >= 8) {
    const V4 half = Splat(0.5f);
    for (; k + 3 < h / 2; k += 4) {
      const VCpx f = LoadInterleaved(in + k);
      const VCpx g = Conj(LoadReversed(in + h - k - 3));
      const VCpx e = Add(f, g);
      const VCpx o = Mul(Sub(f, g), Conj(LoadInterleaved(w + k - 1)));
      StoreInterleaved(z + k, VCpx{half * (e.r + o.r), half * (e.i + o.i)});
      StoreReversed(z + h - k - 3, VCpx{half * (e.r - o.r), half * (o.i - e.i)});
    }
  }
  SplitC2rScalar(z, in, w, h, k);
}

void MORVIK_ne10_fft_r2c_1d_float32_simd(ne10_fft_cpx_float32_t* out, const float* in,
                                         ne10_fft_r2c_plan_float32_t* plan) {
  float* outf = reinterpret_cast<float*>(out);
  const int32_t n = plan->nfft;
  if (plan->super_twiddles != nullptr) {  // other lengths: half-length complex road
    // Below the four-lane minimum the complex step runs on the portable
    // tables (the four-lane tables are those of h/4).
    const bool lanes = plan->ncfft_simd >= kComplexSimdMinLength;
    ne10_fft_c2c_plan_float32_t view = HalfLengthView(plan, lanes);
    const Cpx* z_in = reinterpret_cast<const Cpx*>(in);
    if (lanes) {
      MORVIK_ne10_fft_c2c_1d_float32_simd(plan->buffer, z_in, &view, 0);
    } else {
      MORVIK_ne10_fft_c2c_1d_float32_c(plan->buffer, z_in, &view, 0);
    }
    MORVIK_ne10_fft_split_r2c_1d_float32_simd(out, plan->buffer, plan->super_twiddles, n);
    return;
  }
  if (n < kSimdMinLength) {
    R2cPowerOfTwoSmall(outf, in, n);
    return;
  }
  if (RealWideLength(n)) {
    const float* tables = RealWideTables(plan);
    WideRoute(out, reinterpret_cast<const Cpx*>(in), n / 2, tables, plan->buffer, false);
    SplitR2cWide(out, RealWideSplitTwiddles(tables, n), n / 2);
    return;
  }
  const int32_t passes = plan->factors_simd[0] + 1;
  F4* vout = reinterpret_cast<F4*>(outf);
  F4* vscratch = reinterpret_cast<F4*>(plan->buffer);
  auto dst_of = [&](int32_t pass) { return ((passes - 1 - pass) % 2 == 0) ? vout : vscratch; };
  const F4* lanes = R2cStages<F4, TransposedTwiddles>(reinterpret_cast<const F4*>(in),
                                                      plan->factors_simd, plan->twiddles_simd,
                                                      dst_of);
  CombineLanes(outf, lanes, plan->super_twiddles_simd, n);
  outf[n] = outf[1];
  outf[1] = 0.0f;
  outf[n + 1] = 0.0f;
}

void MORVIK_ne10_fft_c2r_1d_float32_simd(float* out, ne10_fft_cpx_float32_t* in,
                                         ne10_fft_r2c_plan_float32_t* plan) {
  const int32_t n = plan->nfft;
  if (plan->super_twiddles != nullptr) {
    MORVIK_ne10_fft_split_c2r_1d_float32_simd(plan->buffer, in, plan->super_twiddles, n);
    const bool lanes = plan->ncfft_simd >= kComplexSimdMinLength;
    ne10_fft_c2c_plan_float32_t view = HalfLengthView(plan, lanes);
    Cpx* z_out = reinterpret_cast<Cpx*>(out);
    if (lanes) {
      MORVIK_ne10_fft_c2c_1d_float32_simd(z_out, plan->buffer, &view, 1);
    } else {
      MORVIK_ne10_fft_c2c_1d_float32_c(z_out, plan->buffer, &view, 1);
    }
    return;
  }
  float* inf = reinterpret_cast<float*>(in);
  if (n < kSimdMinLength) {
    const float x0 = inf[0];
    inf[1] = x0;
    C2rPowerOfTwoSmall(out, inf, n);
    inf[1] = 0.0f;
    return;
  }
  if (RealWideLength(n)) {
    const float* tables = RealWideTables(plan);
    SplitC2rWide(plan->buffer, in, RealWideSplitTwiddles(tables, n), n / 2);
    // Not needed as scratch on this road; cleared as on the others.
    inf[1] = 0.0f;
    WideRoute(reinterpret_cast<Cpx*>(out), plan->buffer, n / 2, tables, plan->buffer + n / 2, true);
    return;
  }
  // X[N/2] into bin 0's imaginary slot: the layout the combining stage wrote.
  inf[1] = inf[n];
  const int32_t passes = plan->factors_simd[0] + 1;
  F4* vout = reinterpret_cast<F4*>(out);
  F4* vscratch = reinterpret_cast<F4*>(plan->buffer);
  auto dst_of = [&](int32_t pass) { return ((passes - 1 - pass) % 2 == 0) ? vout : vscratch; };
  F4* lanes = dst_of(0);
  SplitLanes(lanes, inf, plan->super_twiddles_simd, n);
  C2rStages<F4, TransposedTwiddles>(vout, lanes, plan->factors_simd, plan->twiddles_simd_backward,
                                    1.0f / static_cast<float>(n),
                                    [&](int32_t pass) { return dst_of(pass + 1); });
  inf[1] = 0.0f;
}

}  // extern "C"
