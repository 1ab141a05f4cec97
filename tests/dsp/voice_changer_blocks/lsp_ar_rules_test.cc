// Autoregressive estimation, LSP/LSF conversion and the formant change rules.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <iterator>
#include <vector>

#include "dsp/voice_changer_blocks/ar_estimation.h"
#include "dsp/voice_changer_blocks/formant_rules.h"
#include "dsp/voice_changer_blocks/lsp.h"
#include "dsp/voice_changer_blocks/qr_roots.h"

namespace {

// The polar fields stay zero, so a rule handed such a pole has to work from the rectangular pair a
// and b.
ComplexAbrw Rect(float a, float b) { return ComplexAbrw{a, b, 0.0f, 0.0f}; }

// Only the radius and angle are filled in; MORVIK_rw2ab derives the rectangular pair, which the
// rules under test take as input.
ComplexAbrw PolarPole(float r, float w) {
  return MORVIK_rw2ab(ComplexAbrw{0.0f, 0.0f, r, w});
}

// A(z) = Π (1 − p z⁻¹)(1 − p̄ z⁻¹) over pole pairs (radius, angle): a[0..2K].
std::vector<double> ModelFromPairs(const std::vector<std::pair<double, double>>& pairs) {
  // Starts from the constant polynomial 1 and multiplies in one quadratic per pole pair, so each
  // pair adds two coefficients. Six pairs give 13 values, a[0..12], with a[0] staying 1.
  std::vector<double> a{1.0};
  for (const auto& [r, w] : pairs) {
    const double f[3] = {1.0, -2.0 * r * std::cos(w), r * r};
    std::vector<double> next(a.size() + 2, 0.0);
    for (size_t i = 0; i < a.size(); ++i) {
      // Polynomial multiplication: the product of terms i and j adds to the coefficient of delay i
      // + j, which is why next must start zeroed.
      for (int j = 0; j < 3; ++j) next[i + j] += a[i] * f[j];
    }
    a = next;
  }
  return a;
}

TEST(LspTest, GridRowsAndChebyshev) {
  EXPECT_EQ(MORVIK_ZUBO_grid[0], 0.99980233);
  EXPECT_EQ(MORVIK_ZUBO_grid[1], 0.999209397);
  EXPECT_EQ(MORVIK_ZUBO_grid[2], 0.998221437);
  EXPECT_EQ(MORVIK_ZUBO_grid[50], 0.528419578);
  // Index 157 lies midway between 0 and 314. It holds -1 while both ends hold the same value, so
  // the sampled entries cover the descent to -1 and the climb back.
  EXPECT_EQ(MORVIK_ZUBO_grid[78], 0.0);
  EXPECT_EQ(MORVIK_ZUBO_grid[100], -0.423619146);
  EXPECT_EQ(MORVIK_ZUBO_grid[157], -1.0);
  EXPECT_EQ(MORVIK_ZUBO_grid[200], -0.656225749);
  EXPECT_EQ(MORVIK_ZUBO_grid[314], 0.99980233);
  const double f[] = {1.0, 0.3, -0.2};
  const double x = 0.4;
  // The sum is T2(x) + 0.3 T1(x) with the last coefficient halved. For x = 0.4 that is 1.1 * 0.4 -
  // 1 - 0.1 = -0.66.
  EXPECT_DOUBLE_EQ(MORVIK_ZUBO_chebyshev(f, 2, x), (2 * x + 0.3) * x - 1.0 + 0.5 * -0.2);
}

TEST(LspTest, RoundTripOnStableModels) {
  const std::vector<std::vector<std::pair<double, double>>> models = {
      {{0.95, 0.27}, {0.9, 0.47}, {0.85, 1.02}, {0.8, 1.6}, {0.75, 2.2}, {0.7, 2.8}},
      {{0.98, 0.4}, {0.96, 0.9}, {0.9, 1.3}, {0.88, 1.9}, {0.8, 2.4}, {0.6, 3.0}},
      {{0.7, 0.2}, {0.65, 0.8}, {0.6, 1.4}, {0.55, 2.0}, {0.5, 2.5}, {0.4, 2.9}},
  };
  for (const auto& pairs : models) {
    const std::vector<double> a = ModelFromPairs(pairs);
    ASSERT_EQ(a.size(), 13u);
    double lsp[12];
    // Prefilled with NaN so that a root the search fails to find shows up below instead of passing
    // as a leftover number.
    for (double& v : lsp) v = NAN;
    MORVIK_ZUBO_LPC2LSP(lsp, a.data(), 12);
    for (int i = 0; i < 12; ++i) {
      ASSERT_FALSE(std::isnan(lsp[i])) << i;
      if (i > 0) {
        // The values are cosines of the line frequencies, so rising frequency means strictly
        // falling entries.
        EXPECT_LT(lsp[i], lsp[i - 1]) << i;
      }
    }
    // Alternation: even entries are roots of the sum polynomial f1, odd ones
    // of the difference polynomial f2.
    double f1[7] = {1};
    double f2[7] = {1};
    for (int i = 0; i < 6; ++i) {
      // Divides the known root at z = -1 out of the sum polynomial, and the next line divides z =
      // 1 out of the difference polynomial. Each quotient has degree 12 and is symmetric, so seven
      // coefficients describe it fully.
      f1[i + 1] = a[i + 1] + a[12 - i] - f1[i];
      f2[i + 1] = a[i + 1] - a[12 - i] + f2[i];
    }
    for (int i = 0; i < 12; ++i) {
      const double own = MORVIK_ZUBO_chebyshev(i % 2 == 0 ? f1 : f2, 6, lsp[i]);
      const double other = MORVIK_ZUBO_chebyshev(i % 2 == 0 ? f2 : f1, 6, lsp[i]);
      // The roots are numerical, so the residue is judged against the other polynomial, which is
      // not zero there because the two sets of roots interlace. A root credited to the wrong
      // polynomial would reverse the ratio and fail.
      EXPECT_LT(std::fabs(own), 0.05 * std::fabs(other) + 1e-6) << i;
    }
    double lsf[12];
    MORVIK_ZUBO_Lsp2lsf(lsp, lsf, 12);
    double back_lsp[12];
    MORVIK_ZUBO_Lsf2lsp(lsf, back_lsp, 12);
    double back[13];
    MORVIK_ZUBO_LSP2LPC(back, back_lsp, 12);
    EXPECT_EQ(back[0], 1.0);
    for (int i = 1; i <= 12; ++i) EXPECT_NEAR(back[i], a[i], 2e-4) << i;
  }
}

// The two directions refuse differently: LPC2LSP leaves its output alone, while LSP2LPC still sets
// the leading coefficient to 1 and leaves the rest.
TEST(LspTest, OddOrderIsRefused) {
  double x[3] = {7, 7, 7};
  const double a[4] = {1, 0.1, 0.1, 0.1};
  MORVIK_ZUBO_LPC2LSP(x, a, 3);
  EXPECT_EQ(x[0], 7.0);
  double back[4] = {7, 7, 7, 7};
  MORVIK_ZUBO_LSP2LPC(back, x, 3);
  EXPECT_EQ(back[0], 1.0);
  EXPECT_EQ(back[1], 7.0);
}

TEST(ArEstimationTest, DurbinBurgAndEdgeCases) {
  // An autocorrelation with nothing beyond lag 0 leaves nothing to predict, so the predictor is
  // zero and the error equals r[0].
  double r[5] = {1, 0, 0, 0, 0};
  double a[5];
  double err = -1;
  MORVIK_durbin(r, 4, a, &err);
  EXPECT_EQ(a[0], 1.0);
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(a[i], 0.0);
  EXPECT_EQ(err, 1.0);

  std::vector<double> constant(100, 3.0);
  double b[3] = {9, 9, 9};
  MORVIK_seek_ar_burg(constant.data(), 100, 1, b, &err);
  EXPECT_EQ(b[0], 1.0);
  // Coefficients are those of the error filter, so a[1] = -1 means x[n] is predicted as x[n-1].
  // That is exact for a constant, hence the zero error.
  EXPECT_DOUBLE_EQ(b[1], -1.0);
  EXPECT_EQ(b[2], 9.0);  // p = 1 writes a[0], a[1] only
  EXPECT_NEAR(err, 0.0, 1e-12);

  // Burg and autocorrelation agree on an AR(2) process.
  std::vector<double> x(4000);
  uint32_t seed = 12345;
  double y1 = 0;
  double y2 = 0;
  for (double& v : x) {
    // Unsigned arithmetic wraps, so the sequence is the same on every run. The top 24 bits are
    // then scaled to the range -0.5 up to, but not including, 0.5.
    seed = seed * 1664525u + 1013904223u;
    const double noise = (static_cast<double>(seed >> 8) / 16777216.0) - 0.5;
    v = noise + 1.2 * y1 - 0.7 * y2;
    y2 = y1;
    y1 = v;
  }
  double burg[3];
  MORVIK_seek_ar_burg(x.data(), 4000, 2, burg, &err);
  // The signs are opposite to the recursion above, because the model holds 1 - 1.2 z^-1 + 0.7
  // z^-2.
  EXPECT_NEAR(burg[1], -1.2, 0.05);
  EXPECT_NEAR(burg[2], 0.7, 0.05);

  // Refused: nothing written.
  double untouched[2] = {5, 5};
  MORVIK_seek_ar_burg(x.data(), 4000, 53, untouched, &err);
  MORVIK_seek_ar_LevinsonDurbin(x.data(), 4000, 0, untouched, &err);
  MORVIK_durbin(r, 1000, untouched, &err);
  EXPECT_EQ(untouched[0], 5.0);

  // No energy: the checked form reports an undefined result.
  std::vector<double> silence(64, 0.0);
  double c[3];
  EXPECT_EQ(MORVIK_seek_ar_LevinsonDurbin_checked(silence.data(), 64, 2, c, &err), 0);
  EXPECT_EQ(MORVIK_seek_ar_LevinsonDurbin_checked(x.data(), 4000, 2, c, &err), 1);
}

TEST(ArEstimationTest, OrderTwoFitOfASinusoidPlacesPolesAtItsFrequency) {
  const double w0 = 2 * M_PI * 1000.0 / 16000.0;
  std::vector<double> x(640);
  for (size_t i = 0; i < x.size(); ++i) {
    const double hann = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(x.size() - 1));
    x[i] = hann * 10000.0 * std::sin(w0 * double(i));
  }
  double a[3];
  double err;
  MORVIK_seek_ar_LevinsonDurbin(x.data(), 640, 2, a, &err);
  ComplexAbrw poles[2];
  ComplexAbrw polar[2];
  ASSERT_EQ(MORVIK_qrrt_1_ab(a, 2, poles, 28, 1e-5), 2);
  // The rectangular form reports both roots, the polar form a single entry for the conjugate pair.
  // Its angle may have either sign, so the check below takes the magnitude.
  ASSERT_EQ(MORVIK_qrrt_1_rw(a, 2, polar, 28, 1e-5), 1);
  EXPECT_NEAR(std::fabs(polar[0].w), w0, 0.02);
  EXPECT_LT(polar[0].r, 1.0f);
  EXPECT_GT(polar[0].r, 0.97f);
}

TEST(FormantRulesTest, RealPolesStayBitIdentical) {
  // The NaN imaginary part must also count as a pole to leave alone.
  const ComplexAbrw in[] = {Rect(0.73f, 0.0f), Rect(-0.41f, 0.0f), Rect(0.2f, NAN)};
  using Rule = void (*)(ComplexAbrw*, const ComplexAbrw*, int32_t);
  const Rule rules[] = {MORVIK_changeroottest,  MORVIK_changeroottest1, MORVIK_changeroottest2,
                        MORVIK_changeroottest3, MORVIK_changeroottest4, MORVIK_changeroottest5,
                        MORVIK_changeroottest6};
  for (size_t r = 0; r < std::size(rules); ++r) {
    ComplexAbrw out[3];
    rules[r](out, in, 3);
    // A byte comparison is needed because NaN never equals itself; it also proves that the zero
    // polar fields are copied and not filled in.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(std::memcmp(&out[i], &in[i], sizeof(ComplexAbrw)), 0) << "rule " << r << " pole " << i;
    }
  }
}

TEST(FormantRulesTest, RuleTable) {
  struct Case {
    int mode;
    float r, w;            // pole in
    float want_r, want_w;  // pole out
  };
  // Rows whose output equals their input lie outside the rule's range. Mode 3 moves 1.0 to 1.1 and
  // -1.0 to -1.1, but leaves 3.05, which would pass pi. Mode 4 scales 0.9 by 1.05 to 0.945; 0.98
  // would become 1.029, outside the unit circle, so 0.999 is expected.
  const Case cases[] = {
      {1, 0.9f, 0.5f, 0.9f, 0.75f},    {1, 0.2f, 0.5f, 0.2f, 0.5f},      {1, 0.9f, 0.9f, 0.9f, 0.9f},
      {2, 0.8f, 1.0f, 0.8f, 0.9f},     {2, 0.95f, 1.0f, 0.95f, 1.0f},    {2, 0.8f, 0.1f, 0.8f, 0.1f},
      {3, 0.9f, 1.0f, 0.9f, 1.1f},     {3, 0.9f, 3.05f, 0.9f, 3.05f},    {3, 0.9f, -1.0f, 0.9f, -1.1f},
      {4, 0.98f, 0.3f, 0.999f, 0.3f},  {4, 0.9f, 0.3f, 0.945f, 0.3f},    {4, 0.9f, 0.6f, 0.9f, 0.6f},
      {5, 0.9f, 1.5f, 0.54f, 1.3f},    {5, 0.95f, 1.5f, 0.95f, 1.5f},    {6, 0.9f, -0.5f, 0.9f, -0.64f},
      {0, 0.9f, 1.0f, 0.63f, 1.0f},  // 0: the unnamed inward rule
  };
  for (const Case& c : cases) {
    ComplexAbrw pole = PolarPole(c.r, c.w);
    ComplexAbrw out;
    if (c.mode == 0) {
      // Called directly because the dispatcher writes nothing for mode 0.
      MORVIK_changeroottest(&out, &pole, 1);
    } else {
      MORVIK_changeroot(&out, &pole, 1, c.mode);
    }
    const ComplexAbrw polar = MORVIK_ab2rw(out);
    EXPECT_NEAR(polar.r, c.want_r, 2e-6) << "mode " << c.mode << " r " << c.r << " w " << c.w;
    EXPECT_NEAR(polar.w, c.want_w, 2e-6) << "mode " << c.mode << " r " << c.r << " w " << c.w;
  }
  // Conjugates move together; modes 0 and 7 write nothing.
  ComplexAbrw pair[] = {PolarPole(0.9f, 1.0f), PolarPole(0.9f, -1.0f)};
  // Input and output are the same array, so the rule must also work in place.
  MORVIK_changeroot(pair, pair, 2, 3);
  EXPECT_EQ(pair[0].a, pair[1].a);
  EXPECT_EQ(pair[0].b, -pair[1].b);
  // A caller using a mode without a rule keeps whatever its output array held before.
  for (int mode : {0, 7, -1, 100}) {
    ComplexAbrw out[1] = {Rect(5, 5)};
    const ComplexAbrw in[1] = {PolarPole(0.9f, 0.5f)};
    MORVIK_changeroot(out, in, 1, mode);
    EXPECT_EQ(out[0].a, 5.0f) << mode;
  }
}

TEST(FormantRulesTest, LsfRules) {
  double w[] = {3.05, 3.0, 1.0};
  double out[3];
  MORVIK_changelsftest(out, w, 3);
  // Adding 0.1 to 3.05 would exceed pi, so that entry stays, while 3.0 still fits at 3.1.
  EXPECT_EQ(out[0], 3.05);
  EXPECT_DOUBLE_EQ(out[1], 3.1);
  EXPECT_DOUBLE_EQ(out[2], 1.1);
  double copy[3] = {};
  EXPECT_EQ(MORVIK_changelsf(copy, w, 3, 102), copy);
  EXPECT_EQ(copy[1], 3.0);
  double none[3] = {9, 9, 9};
  MORVIK_changelsf(none, w, 3, 200);
  EXPECT_EQ(none[0], 9.0);

  double ladder_in[14];
  for (int i = 0; i < 14; ++i) ladder_in[i] = 0.2 * (i + 1);
  double ladder[14];
  MORVIK_changelsftest1(ladder, ladder_in, 14);
  // Here in[12] is 2.6, so the step is about 0.186. The first rung sits at half a step, about
  // 0.093, and entry 11 at eleven steps, about 2.04, still below the untouched 2.6.
  const double d = ladder_in[12] / 14.0;
  EXPECT_DOUBLE_EQ(ladder[0], 0.5 * d);
  EXPECT_DOUBLE_EQ(ladder[11], 11 * d);
  EXPECT_EQ(ladder[12], ladder_in[12]);
  EXPECT_EQ(ladder[13], ladder_in[13]);
  double short_out[5] = {4, 4, 4, 4, 4};
  MORVIK_changelsftest1(short_out, ladder_in, 5);  // too short to read in[12]
  EXPECT_EQ(short_out[0], 4.0);
}

}  // namespace
