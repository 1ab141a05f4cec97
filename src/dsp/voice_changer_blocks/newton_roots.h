// Iterative root finders of the voice-changer numeric toolkit: Newton and
// second-order steps for a polynomial in 1/x, f(x) = Σ c[k]·x⁻ᵏ (real and
// polar-complex variants), a pole search for an all-pole filter from a grid of
// 405 starting points, and the Newton descent for all roots of a real
// polynomial (MORVIK_srrt with its steps MORVIK_g60, g65, g90).
//
// Pure functions on caller arrays, callable from any thread; no allocation.
// The Newton routines are 32-bit with powers, sines and cosines in 64 bits;
// the descent is 64-bit. Derivatives are built on the stack, so the routines
// that take derivatives need n ≤ 197; larger n returns the failure value
// without writing (NaN values, −123456792 steps, −1 searches, null arrays).
#pragma once

#include <cstdint>

#include "dsp/voice_changer_blocks/complex_abrw.h"

extern "C" {

#define MORVIK_NEWTON_MAX_ORDER 197
// Result of a Newton step whose divisor is 0 (−123456789 in 32 bits).
#define MORVIK_NEWTON_FAIL (-123456792.0f)

// f(x); 0 when n < 0.
float MORVIK_fx(const float* c, int32_t n, float x);
// d[0] = 0, d[k+1] = −k·c[k] for k = 0..n (f′ as a polynomial in 1/x of
// degree n + 1); d may be c. Returns d.
float* MORVIK_dfx(float* d, int32_t n, const float* c);
float MORVIK_fx_1(const float* c, int32_t n, float x);  // f′(x)
float MORVIK_fx_2(const float* c, int32_t n, float x);  // f″(x)
// x − f/f′, or MORVIK_NEWTON_FAIL when f′(x) = 0.
float MORVIK_newton(const float* c, int32_t n, float x);
// x − (f′ − √(f′² − 2·f·f″))/f″, or MORVIK_NEWTON_FAIL when f″(x) = 0.
float MORVIK_newton2(const float* c, int32_t n, float x);

// Values at a polar point z, as polar records (a = b = 0).
ComplexAbrw MORVIK_fz_rw(const float* c, int32_t n, ComplexAbrw z);
ComplexAbrw MORVIK_fz_rw_1(const float* c, int32_t n, ComplexAbrw z);
ComplexAbrw MORVIK_fz_rw_2(const float* c, int32_t n, ComplexAbrw z);
// One Newton step z − f(z)/f′(z) in polar form; z unchanged when |f′(z)| = 0.
ComplexAbrw MORVIK_newton_rw(const float* c, int32_t n, ComplexAbrw z);
// One second-order step z − 2f/(f′ ± √(f′² − 2·f·f″)), the sign taken that
// gives the divisor the larger modulus; the modulus is NaN when |z·f″| ≤ 1e-14,
// z unchanged when both divisors vanish.
ComplexAbrw MORVIK_newton2_rw(const float* c, int32_t n, ComplexAbrw z);

// Searches n/2 distinct poles of 1/f in the upper half of the unit disc by 30
// Newton steps from each of 405 starts (radii 0.1..0.9, angles π/10..π); found
// poles go to out[0..] in rectangular form. 0 when n/2 were found, else −1.
int32_t MORVIK_f2abroots_1nei(ComplexAbrw* out, const float* c, int32_t n);

// All n roots of a[0] + a[1]·x + … + a[n]·xⁿ (a is modified) into xr, xi.
// 1 on success; −1 after "fail" on standard output when every coefficient
// above a[0] is negligible.
int32_t MORVIK_srrt(double* a, int32_t n, double* xr, double* xi);
// Step shortening of the descent.
void MORVIK_g60(double* t, double* x, double* y, double* x1, double* y1, double* dx, double* dy, double* p,
                double* q, int32_t* k, int32_t* it);
// Direction search of the descent (*it = 0 on entry starts a new one); *it = 1
// on return means it gave up.
void MORVIK_g65(double* x, double* y, double* x1, double* y1, double* dx, double* dy, double* dd, double* dc,
                double* c, int32_t* k, int32_t* is, int32_t* it);
// Accepts the root x + i·y (a conjugate pair when |y| > 1e-6), deflates a.
void MORVIK_g90(double* xr, double* xi, double* a, double* x, double* y, double* p, double* q, double* w,
                int32_t* k);

}  // extern "C"
