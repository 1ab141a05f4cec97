/*
 * Checks filter designs mainly by evaluating the coefficients they return: a design fills b and a,
 * and the response helpers turn them into a gain at a frequency given in cycles per sample, where
 * 0.5 is Nyquist. Cascaded designs store three b and three a values per second-order section.
 * Closed forms are checked directly, and several float routines are held against their double
 * counterparts. The last test covers the polynomial product, including writing the result over an
 * input.
 */
#include "dsp/filter/filter_design.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/voice_changer_blocks/polynomial.h"

namespace {

// Sections in series multiply their gains, so their decibel values add.
double CascadeDb(const float* b, const float* a, int32_t sections, float f) {
  double db = 0.0;
  for (int32_t s = 0; s < sections; ++s) db += MORVIK_Aejw_dB(b + 3 * s, a + 3 * s, 2, 2, f);
  return db;
}

TEST(ChebyIITest, TenthOrderNinetyDb) {
  float b[15];
  float a[15];
  // Order 10 makes five sections, hence 15 values in each array. The stopband edge is 0.25 at 90
  // dB, and the passband edge is 0.93 of that.
  MORVIK_ChebyII_Lowpassc(10, b, a, 0.93f * 0.25f, 0.25f, 90.0f);
  for (int32_t s = 0; s < 5; ++s) EXPECT_EQ(a[3 * s], 1.0f);
  EXPECT_NEAR(CascadeDb(b, a, 5, 0.0f), 0.0, 0.01);
  EXPECT_NEAR(CascadeDb(b, a, 5, 0.25f), -90.0, 1.0);
  // Equiripple stopband: nothing above the edge comes back over −90 dB (+1).
  for (float f = 0.25f; f <= 0.5f; f += 0.005f) EXPECT_LT(CascadeDb(b, a, 5, f), -89.0) << f;
  // Monotonic passband well below the edge.
  EXPECT_GT(CascadeDb(b, a, 5, 0.1f), -1.0);
}

TEST(ChebyIITest, PassbandEdgeCancelsOut) {
  float b1[12], a1[12], b2[12], a2[12];
  // Both designs share order, stopband edge and attenuation and differ only in the passband edge,
  // 0.05 against 0.09. Equal coefficients show that this argument does not shape the result.
  MORVIK_ChebyII_Lowpassc(8, b1, a1, 0.05f, 0.1f, 60.0f);
  MORVIK_ChebyII_Lowpassc(8, b2, a2, 0.09f, 0.1f, 60.0f);
  for (int32_t i = 0; i < 12; ++i) {
    EXPECT_NEAR(b1[i], b2[i], 1e-5f);
    EXPECT_NEAR(a1[i], a2[i], 1e-5f);
  }
}

TEST(BilinearTest, FirstOrderLowPass) {
  // H(s) = 1 / (1 + s): b = (0.5, 0.5), a = (1, 0).
  const double B[2] = {1.0, 0.0};
  // Coefficients run in ascending powers of s, with s = (1 - z^-1) / (1 + z^-1). The numerator
  // becomes 1 + z^-1 and the denominator (1 + z^-1) + (1 - z^-1) = 2, which gives 0.5, 0.5 over 1,
  // 0.
  const double A[2] = {1.0, 1.0};
  double b[2], a[2];
  MORVIK_bilinear_d(B, A, b, a, 1);
  EXPECT_DOUBLE_EQ(b[0], 0.5);
  EXPECT_DOUBLE_EQ(b[1], 0.5);
  EXPECT_DOUBLE_EQ(a[0], 1.0);
  EXPECT_DOUBLE_EQ(a[1], 0.0);
  // Second order matches the closed form used by the section designs.
  const double B2[3] = {2.0, 3.0, 5.0};
  const double A2[3] = {7.0, 1.0, 0.5};
  double b2[3], a2[3];
  MORVIK_bilinear_d(B2, A2, b2, a2, 2);
  // The constant term of the transformed denominator, 8.5, divides every coefficient so that a2[0]
  // would be 1.
  const double a0 = 7.0 + 1.0 + 0.5;
  EXPECT_NEAR(b2[0], (2 + 3 + 5) / a0, 1e-12);
  EXPECT_NEAR(b2[1], (4 - 10) / a0, 1e-12);
  EXPECT_NEAR(b2[2], (2 - 3 + 5) / a0, 1e-12);
  EXPECT_NEAR(a2[2], (7 - 1 + 0.5) / a0, 1e-12);
}

TEST(HejwTest, ModesAndClamp) {
  const float one = 1.0f;
  float m, p;
  for (float f : {0.0f, 0.1f, 0.5f, 0.9f}) {
    // With order 0 and a null denominator the response is the constant 1: mode 1 reports it as
    // magnitude 1, mode 2 as 0 on a decibel scale. The 0.9 entry lies beyond Nyquist and must
    // still give a result.
    MORVIK_Hejw(&one, nullptr, 0, 0, &m, &p, 1, f);
    EXPECT_FLOAT_EQ(m, 1.0f);
    MORVIK_Hejw(&one, nullptr, 0, 0, &m, &p, 2, f);
    EXPECT_NEAR(m, 0.0f, 1e-6f);
  }
  // Two-tap average: zero... at Nyquist −∞, at 0.25 a gain of 1/√2 and −π/4.
  const float b[2] = {0.5f, 0.5f};
  // At 0.25 the response is 0.5 + 0.5·e^(-jπ/2) = 0.5 - 0.5j. Mode 1 returns its magnitude and
  // phase, mode 0 the real and imaginary parts.
  MORVIK_Hejw(b, nullptr, 1, 0, &m, &p, 1, 0.25f);
  EXPECT_NEAR(m, std::sqrt(0.5f), 1e-6f);
  EXPECT_NEAR(p, -M_PI / 4, 1e-6);
  MORVIK_Hejw(b, nullptr, 1, 0, &m, &p, 0, 0.25f);
  EXPECT_NEAR(m, 0.5f, 1e-6f);
  EXPECT_NEAR(p, -0.5f, 1e-6f);
  float m2, p2;
  MORVIK_Hejw(b, nullptr, 1, 0, &m, &p, 1, 0.7f);  // clamped to 0.5
  MORVIK_Hejw(b, nullptr, 1, 0, &m2, &p2, 1, 0.5f);
  EXPECT_FLOAT_EQ(m, m2);
  const double bd[2] = {0.5, 0.5};
  // The squared magnitude is 0.25 + 0.25 = 0.5, so the level is 10·log10(0.5), about -3.01 dB.
  EXPECT_NEAR(MORVIK_Aejw_dBd(bd, nullptr, 1, 0, 0.25), 10 * std::log10(0.5), 1e-12);
}

TEST(AllPassTest, UnitMagnitudeEverywhere) {
  float b1[2], a1[2], b2[3], a2[3];
  MORVIK_FDAapfilter1(b1, a1, 0.4f);
  MORVIK_FDAapfilter2(b2, a2, 0.9f, 0.7f);
  EXPECT_FLOAT_EQ(b1[0], -0.4f);
  // The last denominator coefficient is the square of the 0.9 argument.
  EXPECT_FLOAT_EQ(a2[2], 0.81f);
  for (float f = 0.0f; f <= 0.5f; f += 0.05f) {
    EXPECT_NEAR(MORVIK_Aejw_dB(b1, a1, 1, 1, f), 0.0f, 1e-4f);
    EXPECT_NEAR(MORVIK_Aejw_dB(b2, a2, 2, 2, f), 0.0f, 1e-3f);
  }
}

TEST(BandEqTest, PeakAndReferenceGains) {
  // The design takes its centre in radians per sample while the response helper takes cycles per
  // sample, so 0.1 is scaled by 2π only here.
  const double w0 = 2 * M_PI * 0.1;
  double b[3], a[3];
  MORVIK_FDAbandEQfilter_A2D_d(b, a, w0, 4.0, 0.2, 2.0, 1.0);
  double m, p;
  MORVIK_Hejwd(b, a, 2, 2, &m, &p, 1, 0.1);
  EXPECT_NEAR(m, 4.0, 1e-9);
  MORVIK_Hejwd(b, a, 2, 2, &m, &p, 1, 0.0);
  EXPECT_NEAR(m, 1.0, 1e-9);
  float bf[3], af[3];
  MORVIK_FDAbandEQfilter_A2D(bf, af, static_cast<float>(w0), 4.0f, 0.2f, 2.0f, 1.0f);
  for (int32_t i = 0; i < 3; ++i) EXPECT_NEAR(bf[i], b[i], 1e-5);
}

TEST(WeightingTest, CoefficientCountsAndShape) {
  float b[7], a[7];
  int32_t nb = 0, na = 0;
  MORVIK_Cfilter_base(b, a, &nb, &na, 48000);
  EXPECT_EQ(nb, 5);
  EXPECT_EQ(na, 5);
  // The design returns coefficient counts but the response helper wants orders, one less: 5
  // becomes 4 here, and 7 becomes 6 below.
  const float c1k = MORVIK_Aejw_dB(b, a, 4, 4, 1000.0f / 48000.0f);
  EXPECT_NEAR(c1k, 0.0f, 0.5f);
  EXPECT_LT(MORVIK_Aejw_dB(b, a, 4, 4, 10.0f / 48000.0f), -5.0f);
  MORVIK_Afilter_base(b, a, &nb, &na, 48000);
  EXPECT_EQ(nb, 7);
  EXPECT_EQ(na, 7);
  EXPECT_NEAR(MORVIK_Aejw_dB(b, a, 6, 6, 1000.0f / 48000.0f), 0.0f, 0.5f);
  EXPECT_LT(MORVIK_Aejw_dB(b, a, 6, 6, 100.0f / 48000.0f), -15.0f);

  double bd[7], ad[7];
  MORVIK_Afilter_base_d(bd, ad, &nb, &na, 48000);
  EXPECT_EQ(nb, 7);
  // The tolerance grows with the coefficient, as float error does.
  for (int32_t i = 0; i < 7; ++i) EXPECT_NEAR(bd[i], b[i], 1e-4 * (1 + std::fabs(bd[i])));
  MORVIK_Cfilter_base_d(bd, ad, &nb, &na, 16000);
  EXPECT_EQ(na, 5);
  EXPECT_NEAR(MORVIK_Aejw_dBd(bd, ad, 4, 4, 1000.0 / 16000.0), 0.0, 0.5);
}

TEST(PolynomialTest, ProductMayAliasItsInput) {
  float p[5] = {1.0f, 2.0f};
  const float q[2] = {1.0f, -1.0f};
  int32_t n = 0;
  // (1 + 2x)(1 - x) = 1 + x - 2x², so 2 + 2 - 1 = 3 values come out. Since the output is p itself,
  // a product that overwrote p[0] or p[1] before its last use would give wrong terms.
  MORVIK_Polynomial_MUT(p, &n, p, 2, q, 2);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(std::vector<float>(p, p + 3), (std::vector<float>{1.0f, 1.0f, -2.0f}));
  double d[3];
  const double x[2] = {0.5, 0.5};
  MORVIK_Polynomial_MUT_d(d, &n, x, 2, x, 2);
  EXPECT_DOUBLE_EQ(d[1], 0.5);
}

}  // namespace
