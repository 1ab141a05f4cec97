// Line spectral pairs of a linear-prediction polynomial A(z) = 1 + a[1]·z⁻¹ +
// … + a[p]·z⁻ᵖ: the cosines of its line spectral frequencies, found as the
// roots of the sum and difference polynomials evaluated as Chebyshev series
// on a fixed grid of cosines (bisection plus interpolation), and back.
//
// Pure functions on caller arrays, 64-bit arithmetic, callable from any
// thread; no allocation. p must be even, 2 ≤ p ≤ 198: other orders are
// refused (nothing written, one log line).
#pragma once

#include <cstdint>

extern "C" {

#define MORVIK_ZUBO_GRID_SIZE 315
#define MORVIK_LSP_MAX_ORDER 198

// grid[i] = cos(2π(i + 1)/316) rounded to nine decimals: from +1 down to −1
// (i = 157) and back up.
extern const double MORVIK_ZUBO_grid[MORVIK_ZUBO_GRID_SIZE];

// Chebyshev-series value of the half polynomial f[1..m] (f[0] = 1 implied;
// m ≥ 1, f holds m + 1 values).
double MORVIK_ZUBO_chebyshev(const double* f, int32_t m, double x);
// x[0..p−1]: the LSPs found from near +1 downward, alternately roots of the
// sum and the difference polynomial. Entries the search does not reach stay
// as the caller left them.
void MORVIK_ZUBO_LPC2LSP(double* x, const double* a, int32_t p);
// a[0..p] from x[0..p−1] (a[0] = 1 is written even for p < 1).
void MORVIK_ZUBO_LSP2LPC(double* a, const double* x, int32_t p);
// Note the order: input first. ω[i] = arccos(x[i]).
void MORVIK_ZUBO_Lsp2lsf(const double* x, double* w, int32_t n);
// Input first. x[i] = cos(ω[i]).
void MORVIK_ZUBO_Lsf2lsp(const double* w, double* x, int32_t n);

}  // extern "C"
