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

// Network kernels of the library's small recurrent runtime. Matrices are
// row-major with one row of m (or n) weights per output; n outputs, m inputs.
// Nothing is done for n < 1.
//
// dense: y[o] = b[o] + Σ_{i<m} W[o][i] x[i] (y = b for m < 1).
typedef void (*MORVIK_ulma_dense_flt32_fn)(const float* W, const float* b, const float* x,
                                            int32_t n, int32_t m, float* y);
// rnn gate: y[o] = b[o] + Σ_{i<m} Wx[o][i] x[i] + Σ_{k<n} Wh[o][k] h[k]; the
// first sum is left out for m < 1.
typedef void (*MORVIK_ulma_rnn_gate_flt32_fn)(const float* Wx, const float* Wh, const float* b,
                                               const float* x, const float* h, int32_t n,
                                               int32_t m, float* y);
// GRU output: s = b[j] + Σ Wx[j][i] x[i] + Σ Wh[j][k] h[k] r[k];
// y[j] = z[j] h[j] + (1 − z[j]) act(s). y may not alias h.
typedef float (*MORVIK_ulma_activation_fn)(float x);
typedef void (*MORVIK_ulma_gru_o_gate_flt32_fn)(const float* Wx, const float* Wh, const float* b,
                                                 const float* x, const float* h, const float* r,
                                                 const float* z, int32_t n, int32_t m, float* y,
                                                 MORVIK_ulma_activation_fn act);

extern MORVIK_ulma_dense_flt32_fn MORVIK_ulma_dense_flt32;
extern MORVIK_ulma_rnn_gate_flt32_fn MORVIK_ulma_rnn_gate_flt32;
extern MORVIK_ulma_gru_o_gate_flt32_fn MORVIK_ulma_gru_o_gate_flt32;

void MORVIK_ulma_dense_flt32_c(const float* W, const float* b, const float* x, int32_t n,
                               int32_t m, float* y);
void MORVIK_ulma_rnn_gate_flt32_c(const float* Wx, const float* Wh, const float* b,
                                  const float* x, const float* h, int32_t n, int32_t m, float* y);
void MORVIK_ulma_gru_o_gate_flt32_c(const float* Wx, const float* Wh, const float* b,
                                    const float* x, const float* h, const float* r, const float* z,
                                    int32_t n, int32_t m, float* y, MORVIK_ulma_activation_fn act);

// Four-lane forms: every row's sums run in four lanes plus a scalar tail, so
// results may differ from the _c forms by float rounding only.
void MORVIK_ulma_dense_flt32_neon(const float* W, const float* b, const float* x, int32_t n,
                                  int32_t m, float* y);
void MORVIK_ulma_rnn_gate_flt32_neon(const float* Wx, const float* Wh, const float* b,
                                     const float* x, const float* h, int32_t n, int32_t m,
                                     float* y);
void MORVIK_ulma_gru_o_gate_flt32_neon(const float* Wx, const float* Wh, const float* b,
                                       const float* x, const float* h, const float* r,
                                       const float* z, int32_t n, int32_t m, float* y,
                                       MORVIK_ulma_activation_fn act);

// Fingerprint distance kernels of the echo-delay matcher. a holds W words,
// b holds S + W words.
// xor_popcnt: out[s] = Σ_{j<W} popcount(a[j] XOR b[s + j]) for s = 0 .. S.
typedef void (*MORVIK_ulma_vector_xor_popcnt_fn)(const uint32_t* a, const uint32_t* b, int32_t S,
                                                 int32_t W, int32_t* out);
// calc_min_bits: the smallest of those S + 1 sums (INT32_MAX for S < 0).
typedef int32_t (*MORVIK_ulma_calc_min_bits_fn)(const uint32_t* a, const uint32_t* b, int32_t S,
                                                int32_t W);
extern MORVIK_ulma_vector_xor_popcnt_fn MORVIK_ulma_vector_xor_popcnt;
extern MORVIK_ulma_calc_min_bits_fn MORVIK_ulma_calc_min_bits;
void MORVIK_ulma_vector_xor_popcnt_c(const uint32_t* a, const uint32_t* b, int32_t S, int32_t W,
                                     int32_t* out);
int32_t MORVIK_ulma_calc_min_bits_c(const uint32_t* a, const uint32_t* b, int32_t S, int32_t W);
// Four shifts per step (same results as the _c forms, exactly).
void MORVIK_ulma_vector_xor_popcnt_neon(const uint32_t* a, const uint32_t* b, int32_t S, int32_t W,
                                        int32_t* out);
int32_t MORVIK_ulma_calc_min_bits_neon(const uint32_t* a, const uint32_t* b, int32_t S, int32_t W);
// out[i] = popcount(x XOR words[i]) for i < n (the binary delay estimator's
// distances to its far history).
void MORVIK_ulma_xor_popcnt_each(uint32_t x, const uint32_t* words, int32_t n, int32_t* out);

}  // extern "C"
