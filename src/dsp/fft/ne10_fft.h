// Mixed-radix complex FFT: factor rule, twiddle tables, complex plans and
// transforms (portable `_c` and four-lane `_simd` forms). Plans are single heap
// blocks owned by the caller; a plan's scratch buffer allows one transform at a
// time. No locks, no global state; transforms never allocate.
#pragma once

#include <cstdint>

extern "C" {

// One complex value: real part, then imaginary part.
typedef struct ne10_fft_cpx_float32_t {
  float r;
  float i;
} ne10_fft_cpx_float32_t;

// Q31 complex value.
typedef struct ne10_fft_cpx_int32_t {
  int32_t r;
  int32_t i;
} ne10_fft_cpx_int32_t;

// Words of a factor table.
#define MORVIK_NE10_MAXFACTORS 32
#define MORVIK_NE10_FACTOR_WORDS (MORVIK_NE10_MAXFACTORS * 2)
// Most stages a factor table may hold.
#define MORVIK_NE10_MAX_STAGES 21

// Factor flags (bits of the `flags` argument of MORVIK_ne10_factor).
#define MORVIK_NE10_FACTOR_DEFAULT 0
#define MORVIK_NE10_FACTOR_EIGHT_FIRST_STAGE 1  // radix 8/3/5 for 8, 24, 40
#define MORVIK_NE10_FACTOR_EIGHT 2              // radix 8 wherever possible

// Algorithm flag (word 2S + 2 of a factor table).
#define MORVIK_NE10_FFT_ALG_DEFAULT 0  // every radix is 2, 4 or 8
#define MORVIK_NE10_FFT_ALG_ANY 1      // some radix is 3, 5 or a leftover

// Complex plan. One allocation: these fields, then from the next 8-byte
// boundary the factor table, the twiddle area (nfft entries), the super
// twiddles (nfft / 2) and the scratch buffer (nfft).
typedef struct ne10_fft_c2c_plan_float32_t {
  int32_t nfft;
  int32_t* factors;
  ne10_fft_cpx_float32_t* twiddles;
  ne10_fft_cpx_float32_t* buffer;
  // Quarter-length route: its last stage's twiddles. Power-of-two four-lane
  // plans of 128 or more: the fused route's tables, past the scratch buffer.
  // Null otherwise.
  ne10_fft_cpx_float32_t* last_twiddles;
  ne10_fft_cpx_float32_t* super_twiddles;  // split twiddles of a 2n real FFT
  int32_t is_forward_scaled;
  int32_t is_backward_scaled;
} ne10_fft_c2c_plan_float32_t;

// Complex plan with Q31 twiddles (no transform uses it).
typedef struct ne10_fft_c2c_plan_int32_t {
  int32_t nfft;
  int32_t* factors;
  ne10_fft_cpx_int32_t* twiddles;
  ne10_fft_cpx_int32_t* buffer;
  ne10_fft_cpx_int32_t* last_twiddles;
} ne10_fft_c2c_plan_int32_t;

// One-stage twiddle generator (table, mstride, fstride, radix, nfft).
typedef void (*ne10_fft_generate_twiddles_line_func_float32)(ne10_fft_cpx_float32_t* twiddles,
                                                             int32_t mstride, int32_t fstride,
                                                             int32_t radix, int32_t nfft);

// Splits n into radix stages (outermost factor first). Returns 0, or -1 for
// n < 1, a null table or more than 21 stages.
int32_t MORVIK_ne10_factor(int32_t n, int32_t* factors, int32_t flags);

// Whole twiddle tables for a factor table; each returns the end of what it
// wrote.
ne10_fft_cpx_float32_t* MORVIK_ne10_fft_generate_twiddles_float32(ne10_fft_cpx_float32_t* twiddles,
                                                                  const int32_t* factors,
                                                                  int32_t nfft);
ne10_fft_cpx_float32_t* MORVIK_ne10_fft_generate_twiddles_transposed_float32(
    ne10_fft_cpx_float32_t* twiddles, const int32_t* factors, int32_t nfft);
ne10_fft_cpx_int32_t* MORVIK_ne10_fft_generate_twiddles_int32(ne10_fft_cpx_int32_t* twiddles,
                                                              const int32_t* factors, int32_t nfft);
ne10_fft_cpx_float32_t* MORVIK_ne10_fft_generate_twiddles_impl_float32(
    ne10_fft_generate_twiddles_line_func_float32 generator, ne10_fft_cpx_float32_t* twiddles,
    const int32_t* factors, int32_t nfft);

// One stage: (radix - 1) * mstride entries; nothing when mstride < 1 or
// radix < 2.
void MORVIK_ne10_fft_generate_twiddles_line_float32(ne10_fft_cpx_float32_t* twiddles,
                                                    int32_t mstride, int32_t fstride,
                                                    int32_t radix, int32_t nfft);
void MORVIK_ne10_fft_generate_twiddles_line_transposed_float32(ne10_fft_cpx_float32_t* twiddles,
                                                               int32_t mstride, int32_t fstride,
                                                               int32_t radix, int32_t nfft);

// Plan allocators: null on allocation failure or an unsupported length
// (lengths needing a prime radix of 7 or more are refused).
ne10_fft_c2c_plan_float32_t* MORVIK_ne10_fft_alloc_c2c_float32_c(int32_t nfft);
ne10_fft_c2c_plan_float32_t* MORVIK_ne10_fft_alloc_c2c_float32_simd(int32_t nfft);
ne10_fft_c2c_plan_int32_t* MORVIK_ne10_fft_alloc_c2c_int32_simd(int32_t nfft);

// Complex transforms of plan->nfft values; inverse != 0 runs the inverse
// (scaled by 1/n with the allocators' default flags). `out` and `in` must not
// overlap. The plan's scratch buffer is overwritten.
void MORVIK_ne10_fft_c2c_1d_float32_c(ne10_fft_cpx_float32_t* out, const ne10_fft_cpx_float32_t* in,
                                      ne10_fft_c2c_plan_float32_t* plan, int32_t inverse);
void MORVIK_ne10_fft_c2c_1d_float32_simd(ne10_fft_cpx_float32_t* out,
                                         const ne10_fft_cpx_float32_t* in,
                                         ne10_fft_c2c_plan_float32_t* plan, int32_t inverse);

// Kernels behind the transforms. The any-radix routes take the factor table
// of their (quarter) length; the four-lane any-radix route finds its last
// twiddles right after the quarter-length twiddles.
void MORVIK_ne10_mixed_radix_generic_butterfly_float32_c(ne10_fft_cpx_float32_t* out,
                                                         const ne10_fft_cpx_float32_t* in,
                                                         const int32_t* factors,
                                                         const ne10_fft_cpx_float32_t* twiddles,
                                                         ne10_fft_cpx_float32_t* buffer,
                                                         int32_t is_scaled);
void MORVIK_ne10_mixed_radix_generic_butterfly_inverse_float32_c(
    ne10_fft_cpx_float32_t* out, const ne10_fft_cpx_float32_t* in, const int32_t* factors,
    const ne10_fft_cpx_float32_t* twiddles, ne10_fft_cpx_float32_t* buffer, int32_t is_scaled);
void MORVIK_ne10_mixed_radix_generic_butterfly_float32_simd(ne10_fft_cpx_float32_t* out,
                                                            const ne10_fft_cpx_float32_t* in,
                                                            const int32_t* factors,
                                                            const ne10_fft_cpx_float32_t* twiddles,
                                                            ne10_fft_cpx_float32_t* buffer,
                                                            int32_t is_scaled);
void MORVIK_ne10_mixed_radix_generic_butterfly_inverse_float32_simd(
    ne10_fft_cpx_float32_t* out, const ne10_fft_cpx_float32_t* in, const int32_t* factors,
    const ne10_fft_cpx_float32_t* twiddles, ne10_fft_cpx_float32_t* buffer, int32_t is_scaled);
void MORVIK_ne10_mixed_radix_fft_forward_float32_simd(ne10_fft_cpx_float32_t* out,
                                                      const ne10_fft_cpx_float32_t* in,
                                                      const int32_t* factors,
                                                      const ne10_fft_cpx_float32_t* twiddles,
                                                      ne10_fft_cpx_float32_t* buffer);
void MORVIK_ne10_mixed_radix_fft_backward_float32_simd(ne10_fft_cpx_float32_t* out,
                                                       const ne10_fft_cpx_float32_t* in,
                                                       const int32_t* factors,
                                                       const ne10_fft_cpx_float32_t* twiddles,
                                                       ne10_fft_cpx_float32_t* buffer);

// Release of any plan of this library (one body; null is allowed).
void MORVIK_ne10_fft_destroy_c2c_float32(void* plan);
void MORVIK_ne10_fft_destroy_c2c_int32(void* plan);
void MORVIK_ne10_fft_destroy_c2c_int16(void* plan);
void MORVIK_ne10_fft_destroy_r2c_float32(void* plan);
void MORVIK_ne10_fft_destroy_r2c_int32(void* plan);
void MORVIK_ne10_fft_destroy_r2c_int16(void* plan);

}  // extern "C"
