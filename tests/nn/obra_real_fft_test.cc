// The real forward FFT against a direct double-precision DFT packed in the
// same half-complex order, over sizes that exercise every pass (radix 4 and
// 2 with odd and even sub-lengths, odd radices 3, 5, 7 and a prime).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "nn/layers/obra_real_fft.h"
#include "nn/obra_layer_fixture.h"

namespace obra {
namespace {

// out[0] = Re X0, out[2m-1] = Re Xm, out[2m] = Im Xm, out[n-1] = Re X(n/2)
// for even n; X with the e^(-i ...) kernel, in double.
std::vector<double> PackedDft(const std::vector<float>& x) {
  const size_t n = x.size();
  std::vector<double> out(n);
  for (size_t m = 0; m <= n / 2; ++m) {
    double re = 0, im = 0;
    for (size_t t = 0; t < n; ++t) {
      const double angle = 2.0 * M_PI * double((m * t) % n) / double(n);
      re += x[t] * std::cos(angle);
      im -= x[t] * std::sin(angle);
    }
    if (m == 0) {
      out[0] = re;
    } else if (2 * m - 1 < n) {
      out[2 * m - 1] = re;
      if (2 * m < n) out[2 * m] = im;
    }
  }
  return out;
}

struct FftPlan {
  explicit FftPlan(int32_t n) : plan(kiss_fft_init(n)) {}
  ~FftPlan() { kiss_fft_uninit(plan); }
  kft_t* plan;
};

TEST(RealFftTest, MatchesTheDirectTransformInHalfComplexOrder) {
  for (int32_t n : {1, 2, 3, 4, 6, 8, 12, 20, 30, 32, 97, 105, 512, 1000}) {
    SCOPED_TRACE(n);
    FftPlan p(n);
    ASSERT_NE(p.plan, nullptr);
    const std::vector<float> x = kivo::test::NnRandom(size_t(n), 100 + n);
    std::vector<float> out(size_t(n), -7.f);
    kiss_fft2(p.plan, x.data(), out.data());
    const std::vector<double> want = PackedDft(x);
    double largest = 0;
    for (double v : want) largest = std::max(largest, std::abs(v));
    for (int32_t i = 0; i < n; ++i) ASSERT_NEAR(out[i], want[i], 1e-5 * largest) << "index " << i;
    // The input is left alone; the plan gives the same result the next time.
    std::vector<float> again(static_cast<size_t>(n));
    kiss_fft2(p.plan, x.data(), again.data());
    EXPECT_EQ(again, out);
  }
}

TEST(RealFftTest, FactorsInTheListOrderWithTwoInFront) {
  struct Case {
    int32_t n;
    std::vector<int32_t> factors;
  };
  const Case cases[] = {{1, {}},          {2, {2}},          {8, {2, 4}},
                        {12, {4, 3}},     {30, {2, 3, 5}},   {32, {2, 4, 4}},
                        {105, {3, 5, 7}}, {97, {97}},        {512, {2, 4, 4, 4, 4}},
                        {49, {7, 7}},     {2 * 11 * 11, {2, 11, 11}}};
  for (const Case& c : cases) {
    FftPlan p(c.n);
    ASSERT_NE(p.plan, nullptr);
    EXPECT_EQ(p.plan->factors[0], c.n);
    const std::vector<int32_t> got(p.plan->factors + 2, p.plan->factors + 2 + p.plan->factors[1]);
    EXPECT_EQ(got, c.factors) << c.n;
  }
}

TEST(RealFftTest, TransformsInPlaceAndFindsToneBins) {
  // A cosine at bin 5 and a sine at bin 40 of a 256-point frame: the energy
  // lands in those two bins only.
  constexpr int32_t n = 256;
  FftPlan p(n);
  std::vector<float> x(n);
  for (int32_t t = 0; t < n; ++t) {
    x[t] = std::cos(2 * M_PI * 5 * t / n) + 0.5 * std::sin(2 * M_PI * 40 * t / n);
  }
  kiss_fft2(p.plan, x.data(), x.data());
  EXPECT_NEAR(x[2 * 5 - 1], n / 2.0, 1e-3);
  EXPECT_NEAR(x[2 * 40], -0.5 * n / 2.0, 1e-3);
  double stray = 0;
  for (int32_t m = 1; m < n / 2; ++m) {
    if (m == 5 || m == 40) continue;
    stray = std::max({stray, double(std::abs(x[2 * m - 1])), double(std::abs(x[2 * m]))});
  }
  EXPECT_LT(stray, 1e-3);
  EXPECT_NEAR(x[0], 0, 1e-3);
  EXPECT_NEAR(x[n - 1], 0, 1e-3);
}

TEST(RealFftTest, RefusesSizesBelowOne) {
  EXPECT_EQ(kiss_fft_init(0), nullptr);
  EXPECT_EQ(kiss_fft_init(-4), nullptr);
  kiss_fft_uninit(nullptr);
}

}  // namespace
}  // namespace obra
