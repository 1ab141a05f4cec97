// Filter design helpers: Chebyshev type II low-pass sections, the bilinear
// transform, frequency response, all-pass and peaking-EQ sections and the A-
// and C-weighting filters. Pure functions on caller arrays; callable from any
// thread. Frequencies are in cycles per sample (0.5 = Nyquist) unless named ω
// (radians per sample). Coefficient arrays are in ascending powers of z^-1.
#pragma once

#include <cstdint>

extern "C" {

// Order-N (even) Chebyshev type II low-pass with rs dB attenuation from ws
// up, as N / 2 second-order sections: b[3k..3k+2], a[3k..3k+2] (a[3k] = 1),
// unity gain at DC. wp cancels out of the design. Nothing is written for an
// odd or non-positive N.
void MORVIK_ChebyII_Lowpassc(int32_t order, float* b, float* a, float wp, float ws, float rs);

// Bilinear transform s = (1 - z^-1) / (1 + z^-1) of B(s) / A(s) (ascending
// powers of s, N + 1 values each); normalised so a[0] = 1. Nothing is written
// when its scratch matrix cannot be allocated.
void MORVIK_bilinear_d(const double* analog_b, const double* analog_a, double* b, double* a, int32_t order);

// Frequency response of b (M + 1 values) over a (a[0] taken as 1, N further
// values) at f (clamped to 0.5). Mode 1: |H| and arg H; mode 2: dB and arg H;
// otherwise real and imaginary parts.
void MORVIK_Hejw(const float* b, const float* a, int32_t m, int32_t n, float* out1, float* out2, int32_t mode,
                 float f);
void MORVIK_Hejwd(const double* b, const double* a, int32_t m, int32_t n, double* out1, double* out2, int32_t mode,
                  double f);
float MORVIK_Aejw_dB(const float* b, const float* a, int32_t m, int32_t n, float f);
double MORVIK_Aejw_dBd(const double* b, const double* a, int32_t m, int32_t n, double f);

// First-order all-pass b = (-c, 1), a = (1, -c).
void MORVIK_FDAapfilter1(float* b, float* a, float c);
// Second-order all-pass b = (r², -2r cos θ, 1), a = (1, -2r cos θ, r²).
void MORVIK_FDAapfilter2(float* b, float* a, float r, float theta);

// Parametric peaking section: peak gain g at ω0, gain gb at the band edges
// Δω apart, reference gain g0 (all linear).
void MORVIK_FDAbandEQfilter_A2D(float* b, float* a, float w0, float g, float dw, float gb, float g0);
void MORVIK_FDAbandEQfilter_A2D_d(double* b, double* a, double w0, double g, double dw, double gb, double g0);

// C-weighting (5 coefficients each) and A-weighting (7 each) at sample rate
// fs; the counts written are the polynomial lengths.
void MORVIK_Cfilter_base(float* b, float* a, int32_t* b_count, int32_t* a_count, int32_t fs);
void MORVIK_Cfilter_base_d(double* b, double* a, int32_t* b_count, int32_t* a_count, int32_t fs);
void MORVIK_Afilter_base(float* b, float* a, int32_t* b_count, int32_t* a_count, int32_t fs);
void MORVIK_Afilter_base_d(double* b, double* a, int32_t* b_count, int32_t* a_count, int32_t fs);

}  // extern "C"
