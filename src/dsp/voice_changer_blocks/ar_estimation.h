// Autoregressive (all-pole) model estimation: the prediction-error polynomial
// A(z) = 1 + a[1]·z⁻¹ + … + a[p]·z⁻ᵖ of a frame and its final prediction-error
// power, by the autocorrelation method with a lag window (Levinson-Durbin),
// from given autocorrelations (Durbin), or by Burg's method.
//
// Pure functions on caller arrays, 64-bit arithmetic, callable from any
// thread; no allocation. Orders out of range (p < 1, p > 999; Burg p > 52,
// n > 15,000 or p ≥ n) are refused: nothing is written, one log line.
#pragma once

#include <cstdint>

extern "C" {

#define MORVIK_AR_MAX_ORDER 999
#define MORVIK_BURG_MAX_ORDER 52
#define MORVIK_BURG_MAX_FRAME 15000

// Autocorrelation of x[0..n−1] for lags 0..p, white-noise correction 1.0001
// on lag 0 and a Gaussian lag window (about 60 Hz, fixed for 16 kHz), then
// the recursion. Writes a[0..p] and *err.
void MORVIK_seek_ar_LevinsonDurbin(const double* x, int32_t n, int32_t p, double* a, double* err);
// Levinson-Durbin recursion on r[0..p]. Writes a[0..p] and *err. When r[0] is
// not positive or the error power stops being positive the result is not
// defined.
void MORVIK_durbin(const double* r, int32_t p, double* a, double* err);
// Burg's method on x[0..n−1]. Writes a[0..p] and *err.
void MORVIK_seek_ar_burg(const double* x, int32_t n, int32_t p, double* a, double* err);

// MORVIK_seek_ar_LevinsonDurbin that also tells whether the result is
// defined: 1 when r[0] > 0 and every error power of the recursion stayed
// positive and finite, else 0 (a and err then hold whatever it produced);
// −1 when refused.
int32_t MORVIK_seek_ar_LevinsonDurbin_checked(const double* x, int32_t n, int32_t p, double* a, double* err);

}  // extern "C"
