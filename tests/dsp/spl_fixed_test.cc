/*
 * Checks 16-bit fixed-point kernels against exact or double-precision references: sine table,
 * integer square root, bit reversal and the complex FFT pair. Data is interleaved, real then
 * imaginary. The transforms take bit-reversed input, so ComplexBitReverse runs first where order
 * matters. The forward transform gives the DFT divided by n; the inverse returns a shift count,
 * and its output times 2^shift approximates the unscaled inverse sum. Mode 0 is given wider error
 * limits than mode 1.
 */
#include "dsp/kernels/spl_fixed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

// Mirrors the lowest bits, as many as there are stages: with 3 stages, 1 (001) becomes 4 (100) and
// 3 (011) becomes 6 (110).
uint32_t Reverse(uint32_t i, int stages) {
  uint32_t r = 0;
  for (int b = 0; b < stages; ++b) r |= ((i >> b) & 1u) << (stages - 1 - b);
  return r;
}

TEST(SplFixedTest, SinTableWithinOneUnit) {
  for (int i = 0; i < 1024; ++i) {
    EXPECT_NEAR(zvmorvik::dsp::kSinTable1024[i], 32767.0 * std::sin(2 * kPi * i / 1024), 1.0) << i;
  }
}

TEST(SplFixedTest, SqrtFloor) {
  EXPECT_EQ(MORVIK_UlmaWebRtcSpl_SqrtFloor(0), 0);
  EXPECT_EQ(MORVIK_UlmaWebRtcSpl_SqrtFloor(3), 1);
  EXPECT_EQ(MORVIK_UlmaWebRtcSpl_SqrtFloor(4), 2);
  // 46340² = 2147395600 fits in 31 bits and 46341² = 2147488281 does not, so 46340 is the largest
  // root possible.
  EXPECT_EQ(MORVIK_UlmaWebRtcSpl_SqrtFloor(2147483647), 46340);
  EXPECT_EQ(MORVIK_UlmaWebRtcSpl_SqrtFloor(46340 * 46340), 46340);
  EXPECT_EQ(MORVIK_UlmaWebRtcSpl_SqrtFloor(46340 * 46340 - 1), 46339);
  for (int32_t v = 0; v < 70000; v += 7) {
    const int32_t r = MORVIK_UlmaWebRtcSpl_SqrtFloor(v);
    ASSERT_LE(static_cast<int64_t>(r) * r, v);
    ASSERT_GT(static_cast<int64_t>(r + 1) * (r + 1), v);
  }
  // The root changes only at perfect squares: each one, the value before it
  // and the last value before the next, over the whole 31-bit range.
  for (int64_t k = 1; k <= 46340; ++k) {
    const int64_t sq = k * k;
    ASSERT_EQ(MORVIK_UlmaWebRtcSpl_SqrtFloor(static_cast<int32_t>(sq - 1)), k - 1) << k;
    ASSERT_EQ(MORVIK_UlmaWebRtcSpl_SqrtFloor(static_cast<int32_t>(sq)), k) << k;
    // sq + 2k is (k + 1)² − 1. For k = 46340 that is 2147488280, beyond int32_t, hence the cap.
    ASSERT_EQ(MORVIK_UlmaWebRtcSpl_SqrtFloor(static_cast<int32_t>(std::min<int64_t>(sq + 2 * k, 2147483647))), k) << k;
  }
  EXPECT_EQ(MORVIK_UlmaWebRtcSpl_SqrtFloor(-5), 0);
}

TEST(SplFixedTest, BitReverseMatchesDefinition) {
  for (int stages : {1, 3, 7, 8, 10}) {
    const int n = 1 << stages;
    std::vector<int16_t> data(2 * n);
    for (int i = 0; i < n; ++i) {
      data[2 * i] = static_cast<int16_t>(i);
      // The negated index in the imaginary part shows that both halves of a pair move together.
      data[2 * i + 1] = static_cast<int16_t>(-i);
    }
    MORVIK_UlmaWebRtcSpl_ComplexBitReverse(data.data(), stages);
    for (int i = 0; i < n; ++i) {
      const int r = static_cast<int>(Reverse(static_cast<uint32_t>(i), stages));
      ASSERT_EQ(data[2 * i], r) << stages << " " << i;
      ASSERT_EQ(data[2 * i + 1], -r);
    }
  }
  std::vector<int16_t> data(512);
  for (int i = 0; i < 256; ++i) data[2 * i] = static_cast<int16_t>(i);
  MORVIK_UlmaWebRtcSpl_ComplexBitReverse(data.data(), 8);
  EXPECT_EQ(data[2 * 1], 128);
  EXPECT_EQ(data[2 * 128], 1);
  EXPECT_EQ(data[0], 0);
  EXPECT_EQ(data[2 * 255], 255);
}

TEST(SplFixedTest, TooManyStagesRefused) {
  // 2^11 complex points need 4096 values, so the array is long enough and the stage count alone
  // causes the refusal.
  std::vector<int16_t> data(4096, 5);
  EXPECT_EQ(MORVIK_UlmaWebRtcSpl_ComplexFFT(data.data(), 11, 0), -1);
  EXPECT_EQ(MORVIK_UlmaWebRtcSpl_ComplexIFFT(data.data(), 11, 1), -1);
  MORVIK_UlmaWebRtcSpl_ComplexBitReverse(data.data(), 11);
  EXPECT_TRUE(std::all_of(data.begin(), data.end(), [](int16_t v) { return v == 5; }));
}

TEST(SplFixedTest, ImpulseGivesFlatSpectrum) {
  for (int mode : {0, 1}) {
    std::vector<int16_t> data(16, 0);
    data[0] = 16384;
    MORVIK_UlmaWebRtcSpl_ComplexBitReverse(data.data(), 3);
    EXPECT_EQ(MORVIK_UlmaWebRtcSpl_ComplexFFT(data.data(), 3, mode), 0);
    for (int k = 0; k < 8; ++k) {
      // The forward transform divides by n: 16384 / 8 = 2048 in every bin.
      EXPECT_EQ(data[2 * k], 2048) << mode << " " << k;
      EXPECT_EQ(data[2 * k + 1], 0);
    }
  }
}

// Direct DFT without scaling, in double; sign −1 is forward and +1 inverse.
std::vector<std::complex<double>> Dft(const std::vector<int16_t>& x, int n, int sign) {
  std::vector<std::complex<double>> out(n);
  for (int k = 0; k < n; ++k) {
    std::complex<double> sum = 0;
    for (int t = 0; t < n; ++t) {
      sum += std::complex<double>(x[2 * t], x[2 * t + 1]) * std::polar(1.0, sign * 2 * kPi * k * t / n);
    }
    out[k] = sum;
  }
  return out;
}

class SplFftAccuracyTest : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(SplFftAccuracyTest, ForwardIsDftOverNAndInverseRestores) {
  const auto [stages, mode] = GetParam();
  const int n = 1 << stages;
  std::mt19937 rng(stages * 10 + mode);
  std::uniform_int_distribution<int> dist(-8000, 8000);
  std::vector<int16_t> x(2 * n);
  for (auto& v : x) v = static_cast<int16_t>(dist(rng));

  const auto ref = Dft(x, n, -1);
  std::vector<int16_t> data = x;
  MORVIK_UlmaWebRtcSpl_ComplexBitReverse(data.data(), stages);
  ASSERT_EQ(MORVIK_UlmaWebRtcSpl_ComplexFFT(data.data(), stages, mode), 0);
  // Allows one unit of error per stage in mode 0 and half a unit in mode 1, plus one: 11 against 6
  // for 10 stages.
  const double tolerance = mode == 0 ? stages * 1.0 + 1 : stages * 0.5 + 1;
  for (int k = 0; k < n; ++k) {
    ASSERT_NEAR(data[2 * k], ref[k].real() / n, tolerance) << k;
    ASSERT_NEAR(data[2 * k + 1], ref[k].imag() / n, tolerance) << k;
  }

  // Inverse of the scaled spectrum gives x back once the shifts are undone.
  // Without per-stage halving the rounding errors add up like a random walk;
  // mode 0 also truncates every product, a bias that gathers in bin 0.
  const std::vector<int16_t> spectrum = data;
  // The reference is built from the rounded spectrum, not from x, so the forward pass's rounding
  // is not counted against the inverse.
  const auto back_ref = Dft(spectrum, n, +1);
  MORVIK_UlmaWebRtcSpl_ComplexBitReverse(data.data(), stages);
  const int scale = MORVIK_UlmaWebRtcSpl_ComplexIFFT(data.data(), stages, mode);
  ASSERT_GE(scale, 0);
  const double unit = std::ldexp(1.0, scale);
  const double spread = unit * (std::sqrt(static_cast<double>(n)) + stages);
  double squared = 0;
  for (int k = 0; k < n; ++k) {
    const double err_re = data[2 * k] * unit - back_ref[k].real();
    const double err_im = data[2 * k + 1] * unit - back_ref[k].imag();
    // For n = 1024 the limit is 1024 units in mode 0, but 32 + 10 = 42 in mode 1.
    const double bound = mode == 0 ? unit * n : spread;
    ASSERT_LE(std::abs(err_re), bound) << k;
    ASSERT_LE(std::abs(err_im), bound) << k;
    if (k != 0) squared += err_re * err_re + err_im * err_im;
  }
  // Each of the n − 1 remaining bins adds a real and an imaginary error, hence 2(n − 1) values.
  const double rms = std::sqrt(squared / (2 * (n - 1)));
  const double root_n = std::sqrt(static_cast<double>(n));
  EXPECT_LT(rms, unit * (mode == 0 ? root_n : root_n / 4 + 1));
}

INSTANTIATE_TEST_SUITE_P(Sizes, SplFftAccuracyTest,
                         ::testing::Combine(::testing::Values(3, 7, 8, 10), ::testing::Values(0, 1)));

TEST(SplFixedTest, InverseScalesLoudInput) {
  // A full-scale DC spectrum sums to n × 30000 and must be block-scaled.
  const int stages = 6, n = 64;
  std::vector<int16_t> data(2 * n, 0);
  for (int k = 0; k < n; ++k) data[2 * k] = 30000;
  // No bit reversal is needed, as all points are equal. Bin 0 has to fit in 16 bits: 1,920,000 /
  // 32 = 60000 is too large, / 64 = 30000 fits, so a correct scale is at least 6.
  const int scale = MORVIK_UlmaWebRtcSpl_ComplexIFFT(data.data(), stages, 1);
  EXPECT_GT(scale, 0);
  // Everything lands in bin 0: n × 30000 = 1,920,000.
  EXPECT_NEAR(data[0] * std::ldexp(1.0, scale), 1920000.0, std::ldexp(1.0, scale) * 4);
  for (int k = 1; k < n; ++k) EXPECT_NEAR(data[2 * k], 0, 4);
}

}  // namespace
