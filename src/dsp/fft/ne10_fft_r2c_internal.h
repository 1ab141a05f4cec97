// Helpers shared by the portable and four-lane real FFT sources (not part of
// the library's interface).
#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/fft/ne10_fft.h"
#include "dsp/fft/ne10_fft_r2c.h"

namespace morvik_fft {

bool IsPowerOfTwo(int32_t n);

// Powers of two from this length run their four-lane transforms on the wide
// complex route of N/2 (the samples taken as N/2 complex pairs) and a split
// step; below it the lane stages are faster.
constexpr int32_t kRealWideMinLength = 256;

inline bool RealWideLength(int32_t n) { return n >= kRealWideMinLength && IsPowerOfTwo(n); }

// Bytes a power-of-two plan block reserves past its four-lane super twiddles
// for the wide tables (0 below kRealWideMinLength).
size_t RealWideBytes(int32_t n);

// The wide tables of a plan of such a length, from the first 32-byte boundary
// after the four-lane super twiddles: the complex route's tables for N/2, then
// the split twiddles (RealWideSplitTwiddles).
float* RealWideTables(const ne10_fft_r2c_plan_float32_t* plan);
const double* RealWideSplitTwiddles(const float* tables, int32_t n);
void FillRealWideTables(float* tables, int32_t n);

// Complex plan view of length h over a real plan of another length (the
// portable or the four-lane tables); scratch = plan buffer + h.
ne10_fft_c2c_plan_float32_t HalfLengthView(ne10_fft_r2c_plan_float32_t* plan, bool simd);

// Whole transforms for N = 2, 4, 8 (forward with the finish; backward reads
// the internal packing at positions 1 .. N of `in`).
void R2cPowerOfTwoSmall(float* out, const float* in, int32_t n);
void C2rPowerOfTwoSmall(float* out, const float* in, int32_t n);

// Forward split: bins 0 and h, then k = k_from .. h/2 in ascending order.
inline void SplitR2cScalar(ne10_fft_cpx_float32_t* out, const ne10_fft_cpx_float32_t* z,
                           const ne10_fft_cpx_float32_t* w, int32_t h, int32_t k_from) {
  out[0] = ne10_fft_cpx_float32_t{z[0].r + z[0].i, 0.0f};
  out[h] = ne10_fft_cpx_float32_t{z[0].r - z[0].i, 0.0f};
  for (int32_t k = k_from; k <= h / 2; ++k) {
    const ne10_fft_cpx_float32_t f = z[k];
    const ne10_fft_cpx_float32_t g{z[h - k].r, -z[h - k].i};
    const float er = f.r + g.r, ei = f.i + g.i;
    const float dr = f.r - g.r, di = f.i - g.i;
    const float tr = dr * w[k - 1].r - di * w[k - 1].i;
    const float ti = dr * w[k - 1].i + di * w[k - 1].r;
    out[k] = ne10_fft_cpx_float32_t{0.5f * (er + tr), 0.5f * (ei + ti)};
    out[h - k] = ne10_fft_cpx_float32_t{0.5f * (er - tr), 0.5f * (ti - ei)};
  }
}

// Backward split: Z[0], then k = k_from .. h/2. The input is only read.
inline void SplitC2rScalar(ne10_fft_cpx_float32_t* z, const ne10_fft_cpx_float32_t* in,
                           const ne10_fft_cpx_float32_t* w, int32_t h, int32_t k_from) {
  z[0] = ne10_fft_cpx_float32_t{0.5f * (in[0].r + in[h].r), 0.5f * (in[0].r - in[h].r)};
  for (int32_t k = k_from; k <= h / 2; ++k) {
    const ne10_fft_cpx_float32_t f = in[k];
    const ne10_fft_cpx_float32_t g{in[h - k].r, -in[h - k].i};
    const float er = f.r + g.r, ei = f.i + g.i;
    const float dr = f.r - g.r, di = f.i - g.i;
    // (F - G) * conj(w)
    const float or_ = dr * w[k - 1].r + di * w[k - 1].i;
    const float oi = di * w[k - 1].r - dr * w[k - 1].i;
    z[k] = ne10_fft_cpx_float32_t{0.5f * (er + or_), 0.5f * (ei + oi)};
    z[h - k] = ne10_fft_cpx_float32_t{0.5f * (er - or_), 0.5f * (oi - ei)};
  }
}

}  // namespace morvik_fft
