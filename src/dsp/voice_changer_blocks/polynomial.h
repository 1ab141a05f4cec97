// Polynomial algebra of the voice-changer numeric toolkit: products and sums
// of polynomials and rational functions, and filter polynomials in z⁻¹ built
// from their poles. Pure functions, callable from any thread.
//
// Coefficients are in ascending powers with an explicit length. The products
// and the rational sum allocate a copy of their inputs per call (design time
// only); MORVIK_zabroots2f works on fixed arrays and never allocates, so it
// may run on an audio path.
#pragma once

#include <cstdint>

#include "dsp/voice_changer_blocks/complex_abrw.h"

extern "C" {

// At most this many pole pairs, and as many real poles, in MORVIK_zabroots2f.
#define MORVIK_ZABROOTS_MAX 100

// out = p * q (the convolution, accumulated in the coefficient type);
// *out_length = p_length + q_length - 1. Both inputs are copied first, so out
// may alias p or q. A length below 1 contributes no terms: the output is then
// p_length + q_length - 1 zeros. Nothing is written (not even the length)
// when the copy cannot be allocated.
void MORVIK_Polynomial_MUT(float* out, int32_t* out_length, const float* p, int32_t p_length, const float* q,
                           int32_t q_length);
void MORVIK_Polynomial_MUT_d(double* out, int32_t* out_length, const double* p, int32_t p_length, const double* q,
                             int32_t q_length);

// N1/D1 + N2/D2 = (N1·D2 + D1·N2) / (D1·D2). The numerator has
// max(lenN1 + lenD2, lenN2 + lenD1) − 1 coefficients. Nothing is written when
// the temporaries cannot be allocated.
void MORVIK_Rational_Fraction_ADD(float* num_out, int32_t* num_length, float* den_out, int32_t* den_length,
                                  const float* n1, int32_t n1_length, const float* d1, int32_t d1_length,
                                  const float* n2, int32_t n2_length, const float* d2, int32_t d2_length);

// {1, −a}: the factor 1 − a·z⁻¹ of a real pole.
void MORVIK_aroot2f(float* out, float a);
// {1, −2a, a² + b²}: the factor of the pole pair a ± i·b.
void MORVIK_abroot2f_2(float* out, float a, float b);
// Product of the pair factors of records 0 .. n/2 − 1 (n/2 = 0 still writes
// the factor of record 0) into out (at least max(n + 1, 3) values).
void MORVIK_abroots2f(float* out, int32_t n, const ComplexAbrw* records);
// A'(z) = Π (1 − p·z⁻¹) over a full set of n poles (rectangular form, complex
// ones in conjugate pairs) into out[0..n]: pair factors first in scan order,
// then real poles. 1 on success; 0 (nothing written) when the poles do not
// form conjugate pairs, or exceed MORVIK_ZABROOTS_MAX pairs or real poles.
int32_t MORVIK_zabroots2f(float* out, int32_t n, const ComplexAbrw* records);

}  // extern "C"
