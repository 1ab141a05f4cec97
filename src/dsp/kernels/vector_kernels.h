// Inner loops of the block echo canceller, reached through process-wide kernel
// slots. The slots hold the portable (_c) versions until MORVIK_ulma_asm_init
// switches them once to the four-lane (_neon) versions on capable machines.
// Pure functions; the slots are read-only after that one-time choice.
//
// Spectra are split arrays of floats: for n bins, n real parts then n
// imaginary parts; P blocks lie back to back with a stride of 2n floats.
#pragma once

#include <cstdint>

extern "C" {

// Σ x[i]² (0 for n < 1).
typedef float (*MORVIK_vector_energy_fn)(const float* x, int32_t n);
// For every block p and bin i: Y += X_p[i] × H_p[i] (complex). Y (2n floats) is
// accumulated, not cleared.
typedef void (*MORVIK_fir_conv_cpx_fn)(const float* X, const float* H, int32_t P, int32_t n,
                                       float* Y);
// For p = P−1 down to 0, bin i, g = mu[p] × w[i]: G_p[i] += g × conj(X_{p+1}[i]) × E[i].
// X holds P + 1 blocks, G holds P blocks, w n weights, mu P step factors.
typedef void (*MORVIK_mul_conj_fn)(const float* X, const float* E, float* G, const float* w,
                                   const float* mu, int32_t P, int32_t n);

extern MORVIK_vector_energy_fn MORVIK_vector_energy;
extern MORVIK_fir_conv_cpx_fn MORVIK_fir_conv_cpx;
extern MORVIK_mul_conj_fn MORVIK_mul_conj;

float MORVIK_vector_energy_c(const float* x, int32_t n);
void MORVIK_fir_conv_cpx_c(const float* X, const float* H, int32_t P, int32_t n, float* Y);
void MORVIK_mul_conj_c(const float* X, const float* E, float* G, const float* w, const float* mu,
                       int32_t P, int32_t n);

// Four lanes per step with a scalar tail (NEON on arm64, SSE2 on x86-64, plain
// code elsewhere; all give the same bits). The energy sums four lane totals and
// then the tail, so it may differ from the _c form by float rounding; the other
// two give exactly the _c results.
float MORVIK_vector_energy_neon(const float* x, int32_t n);
void MORVIK_fir_conv_cpx_neon(const float* X, const float* H, int32_t P, int32_t n, float* Y);
void MORVIK_mul_conj_neon(const float* X, const float* E, float* G, const float* w,
                          const float* mu, int32_t P, int32_t n);

}  // extern "C"
