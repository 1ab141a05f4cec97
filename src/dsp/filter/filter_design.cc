/*
 * Computes filter coefficients into caller arrays, by carrying analog sections to z^-1 with the
 * bilinear transform or from closed formulas for the all-pass and peaking sections. Corner
 * frequencies pass through tan first, so they land where asked after the transform. The weighting
 * filters square a C section, multiply in one more section for A, and scale the numerator last.
 * Their double versions take the sections through MORVIK_bilinear_d, the float ones from expanded
 * formulas.
 */
#include "dsp/filter/filter_design.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>

#include "dsp/base/adsp_log.h"
#include "dsp/voice_changer_blocks/polynomial.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// Second-order s-polynomial (ascending) through the bilinear transform.
void Bilinear2(const double c[3], double out[3]) {
  // These are the coefficients of c0(1 + z^-1)^2 + c1(1 - z^-2) + c2(1 - z^-1)^2. Nothing is
  // normalised, so numerator and denominator must later be divided by the same value.
  out[0] = c[0] + c[1] + c[2];
  out[1] = 2.0 * c[0] - 2.0 * c[2];
  out[2] = c[0] - c[1] + c[2];
}

// Horner evaluation from the highest power down. The denominator loop stops at 1 and adds a
// literal 1, so a[0] is not read and must already be normalised.
template <typename T>
std::complex<T> Response(const T* b, const T* a, int32_t m, int32_t n, T f) {
  const T w = T(2) * static_cast<T>(kPi) * std::min(f, T(0.5));
  const std::complex<T> z1 = std::polar(T(1), -w);  // e^{-jω}
  std::complex<T> num(0, 0);
  for (int32_t k = m; k >= 0; --k) num = num * z1 + b[k];
  std::complex<T> den(0, 0);
  for (int32_t k = n; k >= 1; --k) den = den * z1 + a[k];
  den = den * z1 + T(1);
  return num / den;
}

template <typename T>
void HejwT(const T* b, const T* a, int32_t m, int32_t n, T* out1, T* out2, int32_t mode, T f) {
  const std::complex<T> h = Response(b, a, m, n, f);
  if (mode == 1) {
    *out1 = std::abs(h);
    *out2 = std::arg(h);
  } else if (mode == 2) {
    *out1 = T(10) * std::log10(std::norm(h));
    *out2 = std::arg(h);
  } else {
    *out1 = h.real();
    *out2 = h.imag();
  }
}

// beta sets the bandwidth: g0 = 1, g = 2 and gb² = 2.5 make the root 1 and beta tan(dw / 2). gb
// must lie strictly between g0 and g in magnitude, otherwise the root is zero, infinite or NaN.
template <typename T>
void BandEq(T* b, T* a, T w0, T g, T dw, T gb, T g0) {
  const T beta = std::sqrt((gb * gb - g0 * g0) / (g * g - gb * gb)) * std::tan(dw / T(2));
  const T c = std::cos(w0);
  b[0] = (g0 + g * beta) / (T(1) + beta);
  b[1] = T(-2) * g0 * c / (T(1) + beta);
  b[2] = (g0 - g * beta) / (T(1) + beta);
  a[0] = T(1);
  a[1] = T(-2) * c / (T(1) + beta);
  a[2] = (T(1) - beta) / (T(1) + beta);
}

double Warp(double f, int32_t fs) { return std::tan(kPi * f / static_cast<double>(fs)); }
// Stays 20 Hz below Nyquist, where the tangent in Warp blows up: 16,000 Hz gives 7,980, while
// 48,000 Hz keeps 12,194.
double UpperCorner(int32_t fs) { return std::min(static_cast<double>(fs) / 2.0 - 20.0, 12194.0); }

// The C-weighting section (numerator, denominator), digital, a[0] = 1.
void CSection(int32_t fs, double num[3], double den[3]) {
  // Expands w4 s / ((s + w1)(s + w4)): p and q are the product and sum of the corners, and
  // dividing by d makes den[0] 1. The numerator is zero at DC and Nyquist.
  const double w1 = Warp(20.6, fs);
  const double w4 = Warp(UpperCorner(fs), fs);
  const double p = w1 * w4;
  const double q = w1 + w4;
  const double d = 1.0 + q + p;
  num[0] = w4 / d;
  num[1] = 0.0;
  num[2] = -w4 / d;
  den[0] = 1.0;
  den[1] = (2.0 * p - 2.0) / d;
  den[2] = (p - q + 1.0) / d;
}

void ASection(int32_t fs, double num[3], double den[3]) {
  const double w2 = Warp(107.7, fs);
  const double w3 = Warp(737.9, fs);
  const double p2 = w2 * w3;
  const double q2 = w2 + w3;
  const double d2 = 1.0 + q2 + p2;
  num[0] = 1.0 / d2;
  num[1] = -2.0 / d2;
  num[2] = 1.0 / d2;
  den[0] = 1.0;
  den[1] = (2.0 * p2 - 2.0) / d2;
  den[2] = (p2 - q2 + 1.0) / d2;
}

// Analog sections through MORVIK_bilinear_d (the double-precision forms).
void CSectionAnalog(int32_t fs, double num[3], double den[3]) {
  const double w1 = Warp(20.6, fs);
  const double w4 = Warp(UpperCorner(fs), fs);
  // Ascending powers of s: w4 s over (s + w1)(s + w4), which matches CSection up to rounding.
  const double an[3] = {0.0, w4, 0.0};
  const double ad[3] = {w1 * w4, w1 + w4, 1.0};
  MORVIK_bilinear_d(an, ad, num, den, 2);
}

void ASectionAnalog(int32_t fs, double num[3], double den[3]) {
  const double w2 = Warp(107.7, fs);
  const double w3 = Warp(737.9, fs);
  const double an[3] = {0.0, 0.0, 1.0};
  const double ad[3] = {w2 * w3, w2 + w3, 1.0};
  MORVIK_bilinear_d(an, ad, num, den, 2);
}

void StoreCounts(int32_t* b_count, int32_t* a_count, int32_t nb, int32_t na) {
  if (b_count != nullptr) *b_count = nb;
  if (a_count != nullptr) *a_count = na;
}

// Linear forms of 0.062 dB and 2 dB, which bring the C and A curves to about 0 dB at 1 kHz.
const double kCGain = std::pow(10.0, 0.0031);
const double kAGain = std::pow(10.0, 0.1);

}  // namespace

extern "C" {

void MORVIK_ChebyII_Lowpassc(int32_t order, float* b, float* a, float wp, float ws, float rs) {
  // Each section takes one conjugate pole pair, so the real pole of an odd order would have no
  // place.
  if (order <= 0 || order % 2 != 0) return;
  const double omega_s = std::tan(kPi * ws);
  const double omega_p = std::tan(kPi * wp);
  // wp enters through this ratio and cancels in the scaling by omega_p below, but it must be
  // nonzero because it divides here.
  const double r = omega_s / omega_p;
  const double big_a = std::pow(10.0, rs / 20.0);
  // mu is e^(acosh(A) / N), which exceeds 1 for rs above 0 and so puts p in the left half-plane.
  const double mu = std::pow(std::sqrt(big_a * big_a - 1.0) + big_a, 1.0 / order);
  for (int32_t k = 1; k <= order / 2; ++k) {
    const double theta = (2.0 * k - 1.0) * kPi / (2.0 * order);
    const std::complex<double> p(((1.0 / mu - mu) / 2.0) * std::sin(theta), ((1.0 / mu + mu) / 2.0) * std::cos(theta));
    // conj(p) / |p|² is 1 / p; the inversion keeps the real part negative, so the section stays
    // stable.
    const std::complex<double> q = r * std::conj(p) / std::norm(p);
    // theta stays below π/2 (π/8 and 3π/8 for order 4), so the cosine cannot reach zero here.
    const double oz = r / std::cos(theta);
    const double q2 = std::norm(q);
    const double oz2 = oz * oz;
    // H(s) = |q|² (s² + Ωz²) / (Ωz² (s² − 2 Re(q) s + |q|²)), ascending powers.
    double num[3] = {q2 * oz2, 0.0, q2};
    double den[3] = {oz2 * q2, -2.0 * q.real() * oz2, oz2};
    // Frequency scaling s → s / Ωp puts the stopband edge at Ωs.
    for (int32_t j = 1; j <= 2; ++j) {
      const double scale = std::pow(omega_p, -j);
      num[j] *= scale;
      den[j] *= scale;
    }
    double zb[3];
    double za[3];
    Bilinear2(num, zb);
    Bilinear2(den, za);
    const int32_t c = 3 * (k - 1);
    for (int32_t j = 0; j < 3; ++j) {
      b[c + j] = static_cast<float>(zb[j] / za[0]);
      a[c + j] = static_cast<float>(za[j] / za[0]);
    }
    a[c] = 1.0f;
  }
}

// Multiplying through by (1 + z^-1)^N turns s^k into row k of m, so each output sums one column
// weighted by the analog coefficients. Outputs must not overlap inputs: b[j] and a[j] are written
// while later columns still read every analog value.
void MORVIK_bilinear_d(const double* analog_b, const double* analog_a, double* b, double* a, int32_t order) {
  if (order < 0) return;
  const int32_t n1 = order + 1;
  // Row k: coefficients of (1 − z^-1)^k (1 + z^-1)^(N − k).
  double* m = static_cast<double*>(std::malloc(sizeof(double) * static_cast<size_t>(n1 * n1)));
  if (m == nullptr) {
    MORVIK_ADSP_LOG("[zubofilter]bilinear_d malloc fail\n");
    return;
  }
  for (int32_t k = 0; k <= order; ++k) {
    double* row = m + k * n1;
    for (int32_t j = 0; j < n1; ++j) row[j] = 0.0;
    row[0] = 1.0;
    int32_t len = 1;
    for (int32_t f = 0; f < order; ++f) {
      const double sign = f < k ? -1.0 : 1.0;
      // Runs downwards so row[j - 1] still holds its value from before this factor. For order 2,
      // row 1 grows from (1) to (1, -1) to (1, 0, -1).
      for (int32_t j = len; j >= 1; --j) row[j] += sign * row[j - 1];
      ++len;
    }
  }
  double a0 = 0.0;
  for (int32_t j = 0; j < n1; ++j) {
    double nb = 0.0;
    double na = 0.0;
    for (int32_t k = 0; k <= order; ++k) {
      nb += analog_b[k] * m[k * n1 + j];
      na += analog_a[k] * m[k * n1 + j];
    }
    b[j] = nb;
    a[j] = na;
    if (j == 0) a0 = na;
  }
  std::free(m);
  // a0 equals the sum of analog_a; when it is zero, b and a stay unnormalised.
  if (a0 == 0.0) return;
  for (int32_t j = 0; j < n1; ++j) {
    b[j] /= a0;
    a[j] /= a0;
  }
}

void MORVIK_Hejw(const float* b, const float* a, int32_t m, int32_t n, float* out1, float* out2, int32_t mode,
                 float f) {
  HejwT<float>(b, a, m, n, out1, out2, mode, f);
}

void MORVIK_Hejwd(const double* b, const double* a, int32_t m, int32_t n, double* out1, double* out2, int32_t mode,
                  double f) {
  HejwT<double>(b, a, m, n, out1, out2, mode, f);
}

float MORVIK_Aejw_dB(const float* b, const float* a, int32_t m, int32_t n, float f) {
  float db = 0.0f;
  float phase = 0.0f;
  MORVIK_Hejw(b, a, m, n, &db, &phase, 2, f);
  return db;
}

double MORVIK_Aejw_dBd(const double* b, const double* a, int32_t m, int32_t n, double f) {
  return 10.0 * std::log10(std::norm(Response<double>(b, a, m, n, f)));
}

void MORVIK_FDAapfilter1(float* b, float* a, float c) {
  // The numerator is the denominator reversed, which gives unit magnitude at every frequency. The
  // pole sits at c, so stability needs |c| below 1.
  b[0] = -c;
  b[1] = 1.0f;
  a[0] = 1.0f;
  a[1] = -c;
}

void MORVIK_FDAapfilter2(float* b, float* a, float r, float theta) {
  const float c = -2.0f * r * std::cos(theta);
  b[0] = r * r;
  b[1] = c;
  b[2] = 1.0f;
  a[0] = 1.0f;
  a[1] = c;
  a[2] = r * r;
}

void MORVIK_FDAbandEQfilter_A2D(float* b, float* a, float w0, float g, float dw, float gb, float g0) {
  BandEq<float>(b, a, w0, g, dw, gb, g0);
}

void MORVIK_FDAbandEQfilter_A2D_d(double* b, double* a, double w0, double g, double dw, double gb, double g0) {
  BandEq<double>(b, a, w0, g, dw, gb, g0);
}

void MORVIK_Cfilter_base(float* b, float* a, int32_t* b_count, int32_t* a_count, int32_t fs) {
  double num[3];
  double den[3];
  CSection(fs, num, den);
  float fn[3];
  float fd[3];
  for (int32_t j = 0; j < 3; ++j) {
    fn[j] = static_cast<float>(num[j]);
    fd[j] = static_cast<float>(den[j]);
  }
  int32_t nb = 0;
  int32_t na = 0;
  // Squaring makes both poles double; 3 by 3 coefficients give 5, so b and a need room for 5.
  MORVIK_Polynomial_MUT(b, &nb, fn, 3, fn, 3);
  MORVIK_Polynomial_MUT(a, &na, fd, 3, fd, 3);
  for (int32_t j = 0; j < nb; ++j) b[j] *= static_cast<float>(kCGain);
  StoreCounts(b_count, a_count, nb, na);
}

void MORVIK_Cfilter_base_d(double* b, double* a, int32_t* b_count, int32_t* a_count, int32_t fs) {
  double num[3];
  double den[3];
  CSectionAnalog(fs, num, den);
  int32_t nb = 0;
  int32_t na = 0;
  MORVIK_Polynomial_MUT_d(b, &nb, num, 3, num, 3);
  MORVIK_Polynomial_MUT_d(a, &na, den, 3, den, 3);
  for (int32_t j = 0; j < nb; ++j) b[j] *= kCGain;
  StoreCounts(b_count, a_count, nb, na);
}

void MORVIK_Afilter_base(float* b, float* a, int32_t* b_count, int32_t* a_count, int32_t fs) {
  double cn[3];
  double cd[3];
  double an[3];
  double ad[3];
  CSection(fs, cn, cd);
  ASection(fs, an, ad);
  float fcn[3];
  float fcd[3];
  float fan[3];
  float fad[3];
  for (int32_t j = 0; j < 3; ++j) {
    fcn[j] = static_cast<float>(cn[j]);
    fcd[j] = static_cast<float>(cd[j]);
    fan[j] = static_cast<float>(an[j]);
    fad[j] = static_cast<float>(ad[j]);
  }
  float csq_n[5];
  float csq_d[5];
  int32_t len = 0;
  MORVIK_Polynomial_MUT(csq_n, &len, fcn, 3, fcn, 3);
  MORVIK_Polynomial_MUT(csq_d, &len, fcd, 3, fcd, 3);
  int32_t nb = 0;
  int32_t na = 0;
  // The 5 squared C coefficients times 3 more give 7, the room b and a need.
  MORVIK_Polynomial_MUT(b, &nb, csq_n, 5, fan, 3);
  MORVIK_Polynomial_MUT(a, &na, csq_d, 5, fad, 3);
  for (int32_t j = 0; j < nb; ++j) b[j] *= static_cast<float>(kAGain);
  StoreCounts(b_count, a_count, nb, na);
}

void MORVIK_Afilter_base_d(double* b, double* a, int32_t* b_count, int32_t* a_count, int32_t fs) {
  double cn[3];
  double cd[3];
  double an[3];
  double ad[3];
  CSectionAnalog(fs, cn, cd);
  ASectionAnalog(fs, an, ad);
  double csq_n[5];
  double csq_d[5];
  int32_t len = 0;
  MORVIK_Polynomial_MUT_d(csq_n, &len, cn, 3, cn, 3);
  MORVIK_Polynomial_MUT_d(csq_d, &len, cd, 3, cd, 3);
  int32_t nb = 0;
  int32_t na = 0;
  MORVIK_Polynomial_MUT_d(b, &nb, csq_n, 5, an, 3);
  MORVIK_Polynomial_MUT_d(a, &na, csq_d, 5, ad, 3);
  for (int32_t j = 0; j < nb; ++j) b[j] *= kAGain;
  StoreCounts(b_count, a_count, nb, na);
}

}  // extern "C"
