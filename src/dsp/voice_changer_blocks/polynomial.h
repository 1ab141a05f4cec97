// Polynomial product of the voice-changer blocks, used by the filter design
// helpers. Pure functions; they allocate a copy of the inputs per call (design
// time only, never on an audio path).
#pragma once

#include <cstdint>

extern "C" {

// out = p * q (the convolution of the coefficient arrays); *out_length =
// p_length + q_length - 1. Both inputs are copied first, so out may alias p or
// q. Nothing is written when a copy cannot be allocated or a length is below 1.
void MORVIK_Polynomial_MUT(float* out, int32_t* out_length, const float* p, int32_t p_length, const float* q,
                           int32_t q_length);
void MORVIK_Polynomial_MUT_d(double* out, int32_t* out_length, const double* p, int32_t p_length, const double* q,
                             int32_t q_length);

}  // extern "C"
