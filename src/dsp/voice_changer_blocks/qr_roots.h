// Polynomial roots as the eigenvalues of the companion matrix, by the
// implicit double-shift QR iteration on an upper Hessenberg matrix (no
// exceptional shifts: a case that does not converge within the limit fails,
// printing "fail" on standard output), and the poles of an all-pole filter
// 1/A(z) from them.
//
// Pure functions on caller arrays, 64-bit matrix arithmetic, callable from
// any thread. MORVIK_qrrt, MORVIK_qrrt_1_ab and MORVIK_qrrt_1_rw allocate the
// n × n companion matrix per call; MORVIK_qrrt_1_ab_work takes it from the
// caller and never allocates (for the audio path).
#pragma once

#include <cstdint>

#include "dsp/voice_changer_blocks/complex_abrw.h"

extern "C" {

#define MORVIK_QRRT_1_MAX_ORDER 100

// Eigenvalues of the n × n upper Hessenberg matrix h (row-major, destroyed)
// into u (real parts) and v (imaginary parts), from the bottom up; conjugate
// pairs with the negative imaginary part at the lower index. 1 on success;
// −1 after "fail" when a block needs more than `max_iterations` sweeps.
int32_t MORVIK_hhqr(double* h, int32_t n, double* u, double* v, int32_t max_iterations, double eps);
// Roots of c[0] + c[1]·x + … + c[n]·xⁿ (c[n] ≠ 0). MORVIK_hhqr's result; −1
// when the matrix cannot be allocated.
int32_t MORVIK_qrrt(const double* c, int32_t n, double* u, double* v, int32_t max_iterations, double eps);
// Poles of 1/A(z), A = a[0] + a[1]·z⁻¹ + … + a[n]·z⁻ⁿ, as rectangular records
// rounded to 32 bits. 2: every pole inside or on the unit circle (or n < 1);
// 1: some pole outside (records written); −2: a pole at infinity (a root 0,
// nothing written); −1: no convergence, no memory, or n > 100 (refused).
int32_t MORVIK_qrrt_1_ab(const double* a, int32_t n, ComplexAbrw* out, int32_t max_iterations, double eps);
// The same with the caller's matrix workspace of n² doubles; no allocation.
// Results are bit-identical to MORVIK_qrrt_1_ab.
int32_t MORVIK_qrrt_1_ab_work(const double* a, int32_t n, ComplexAbrw* out, int32_t max_iterations, double eps,
                              double* work);
// The poles in polar form (a = b = 0, r, w), without the checks of
// MORVIK_qrrt_1_ab. MORVIK_hhqr's result (1 for n < 1); −1 when the matrix
// cannot be allocated or n > 100.
int32_t MORVIK_qrrt_1_rw(const double* a, int32_t n, ComplexAbrw* out, int32_t max_iterations, double eps);

}  // extern "C"
