// The small network runtime's two 16-bit fixed-point kernels, offered beside
// the float kernels and used by no layer yet. Matrices are row-major with one
// row per output; n outputs, m inputs; nothing is done for n < 1.
//
//   dense:    y[o] = wrap16((Σ_{i<m} W[o][i]·x[i]) >> shift) + b[o])
//   rnn gate: y[o] = wrap16(((Σ_{i<m} Wx[o][i]·x[i] + Σ_{k<n} Wh[o][k]·h[k])
//                            >> shift) + b[o])   (the first sum only for m ≥ 1)
//
// The products are summed in 32 bits with wrap-around, the sum is shifted
// right arithmetically (shift is clamped to 0..31), the bias is added and the
// result is stored as 16 bits, wrapping. Integer sums do not depend on their
// order, so the vector forms (SSE2 on x86-64, NEON on 64-bit ARM, a portable
// loop elsewhere; the names keep the "_neon" of the library's kernel family)
// give the bits of a plain loop exactly.
//
// Pure functions: any thread, no allocation, no lock.
#pragma once

#include <cstdint>

extern "C" {

void MORVIK_ulma_dense_neon(const int16_t* W, const int16_t* b, const int16_t* x, int32_t n, int32_t m,
                            int16_t* y, int32_t shift);
void MORVIK_ulma_rnn_gate_neon(const int16_t* Wx, const int16_t* Wh, const int16_t* b, const int16_t* x,
                               const int16_t* h, int32_t n, int32_t m, int16_t* y, int32_t shift);

}  // extern "C"
