// Real FFT plans and kernels: one plan per real length N serves the portable
// (`_c`) and four-lane (`_simd`) kernels in any mix. Forward: N real samples to
// N/2 + 1 packed bins (unscaled); backward: packed bins to N samples (1/N).
// The caller owns the plan (one heap block, released with
// MORVIK_ne10_fft_destroy_r2c_float32); its scratch buffer allows one
// transform at a time. Transforms never allocate.
#pragma once

#include <cstdint>

#include "dsp/fft/ne10_fft.h"

extern "C" {

// Real plan. One allocation: these fields, then from the next 8-byte boundary
// - power of two N: scratch (N complex), portable twiddles (N), portable
//   factors (64 words), four-lane twiddles (N/4), four-lane factors, four-lane
//   super twiddles (12 + 12 * (N / 32)); from 256 on, then from a 32-byte
//   boundary the tables of the four-lane wide road (no field points there);
// - other even N, h = N/2: scratch (N), portable twiddles (h), portable
//   factors, four-lane twiddle area (h: twiddles of h/4, then the last
//   twiddles from entry h/4), four-lane factors, super twiddles (h/2).
typedef struct ne10_fft_r2c_plan_float32_t {
  int32_t nfft;        // N for a power of two, N/2 otherwise
  int32_t ncfft_simd;  // complex length of the four-lane road (N/2; other lengths)
  ne10_fft_cpx_float32_t* buffer;
  ne10_fft_cpx_float32_t* twiddles;
  int32_t* factors;
  ne10_fft_cpx_float32_t* twiddles_backward;  // end of the portable twiddles
  ne10_fft_cpx_float32_t* twiddles_simd;
  ne10_fft_cpx_float32_t* twiddles_simd_backward;  // end of the four-lane twiddles
  int32_t* factors_simd;
  ne10_fft_cpx_float32_t* super_twiddles;       // other lengths
  ne10_fft_cpx_float32_t* super_twiddles_simd;  // powers of two
  ne10_fft_cpx_float32_t* last_twiddles;        // other lengths
} ne10_fft_r2c_plan_float32_t;

// New plan, or null on allocation failure or an unsupported length. Supported:
// powers of two from 2, and multiples of 8 whose half needs no prime radix of
// 7 or more. Lengths below 2 and odd lengths are refused.
ne10_fft_r2c_plan_float32_t* MORVIK_ne10_fft_alloc_r2c_float32(int32_t nfft);

// Forward: out = N/2 + 1 packed bins (bins 0 and N/2 with zero imaginary
// parts); the input is only read.
void MORVIK_ne10_fft_r2c_1d_float32_c(ne10_fft_cpx_float32_t* out, const float* in,
                                      ne10_fft_r2c_plan_float32_t* plan);
void MORVIK_ne10_fft_r2c_1d_float32_simd(ne10_fft_cpx_float32_t* out, const float* in,
                                         ne10_fft_r2c_plan_float32_t* plan);

// Backward, scaled by 1/N. The imaginary parts of bins 0 and N/2 are ignored.
// Power-of-two plans use bin 0's imaginary slot of `in` as scratch and leave
// it 0; every other input value is left unchanged.
void MORVIK_ne10_fft_c2r_1d_float32_c(float* out, ne10_fft_cpx_float32_t* in,
                                      ne10_fft_r2c_plan_float32_t* plan);
void MORVIK_ne10_fft_c2r_1d_float32_simd(float* out, ne10_fft_cpx_float32_t* in,
                                         ne10_fft_r2c_plan_float32_t* plan);

// Split steps between a half-length complex spectrum Z (h values) and the
// packed real spectrum (h + 1 values), with the super twiddles of length h.
void MORVIK_ne10_fft_split_r2c_1d_float32(ne10_fft_cpx_float32_t* out,
                                          const ne10_fft_cpx_float32_t* z,
                                          const ne10_fft_cpx_float32_t* super_twiddles, int32_t h);
void MORVIK_ne10_fft_split_r2c_1d_float32_simd(ne10_fft_cpx_float32_t* out,
                                               const ne10_fft_cpx_float32_t* z,
                                               const ne10_fft_cpx_float32_t* super_twiddles,
                                               int32_t h);
void MORVIK_ne10_fft_split_c2r_1d_float32(ne10_fft_cpx_float32_t* z,
                                          const ne10_fft_cpx_float32_t* in,
                                          const ne10_fft_cpx_float32_t* super_twiddles, int32_t h);
void MORVIK_ne10_fft_split_c2r_1d_float32_simd(ne10_fft_cpx_float32_t* z,
                                               const ne10_fft_cpx_float32_t* in,
                                               const ne10_fft_cpx_float32_t* super_twiddles,
                                               int32_t h);

// First forward stage (or the whole transform for N = 8, 4, 2) of the
// power-of-two road. `out` is the working array's base: group g's packed
// spectrum of p floats goes to out[g*p + 1 ... g*p + p] (X[0], then the real
// and imaginary parts of X[1] .. X[p/2 - 1], then X[p/2]). Group g reads
// in[g + q * N/p]; `mstride` is not read.
void MORVIK_ne10_radix8_r2c_c(float* out, const float* in, int32_t groups, int32_t mstride,
                              int32_t nfft);
void MORVIK_ne10_radix4_r2c_c(float* out, const float* in, int32_t groups, int32_t mstride,
                              int32_t nfft);
void MORVIK_ne10_radix2_r2c_c(float* out, const float* in);

// Last backward stage (or the whole transform for N = 8, 4, 2): reads packed
// groups as written above and stores samples at out[g + q * N/p], scaled by
// 1/N.
void MORVIK_ne10_radix8_c2r_c(float* out, const float* in, int32_t groups, int32_t mstride,
                              int32_t nfft);
void MORVIK_ne10_radix4_c2r_c(float* out, const float* in, int32_t groups, int32_t mstride,
                              int32_t nfft);
void MORVIK_ne10_radix2_c2r_c(float* out, const float* in);

}  // extern "C"
