// Complex records, polynomial algebra, the overlap window and both root
// finder families of the voice-changer numeric toolkit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <vector>

#include "dsp/voice_changer_blocks/complex_abrw.h"
#include "dsp/voice_changer_blocks/newton_roots.h"
#include "dsp/voice_changer_blocks/owas.h"
#include "dsp/voice_changer_blocks/polynomial.h"
#include "dsp/voice_changer_blocks/qr_roots.h"

namespace {

// The polar pair stays 0 and does not match a and b, so these records suit calls that work from
// the rectangular pair.
ComplexAbrw Rect(float a, float b) { return ComplexAbrw{a, b, 0.0f, 0.0f}; }
ComplexAbrw Polar(float r, float w) { return ComplexAbrw{0.0f, 0.0f, r, w}; }

// Expands Π (x − root) into ascending coefficients (64-bit).
std::vector<double> FromRoots(const std::vector<std::complex<double>>& roots) {
  std::vector<std::complex<double>> c{1.0};
  // Starts from the constant 1 and multiplies in one factor per pass. Roots 1 and 2 give {1}, then
  // {-1, 1}, then {2, -3, 1}, which is x² − 3x + 2.
  for (const auto& r : roots) {
    std::vector<std::complex<double>> next(c.size() + 1, 0.0);
    for (size_t i = 0; i < c.size(); ++i) {
      // Multiplying by x moves a coefficient up one power, while multiplying by −r leaves it in
      // place, so c[i] feeds two neighbouring entries of next.
      next[i + 1] += c[i];
      next[i] -= r * c[i];
    }
    c = next;
  }
  std::vector<double> out;
  // Conjugate pairs of roots give real coefficients, so the imaginary part dropped here is
  // rounding noise. A complex root without its conjugate would lose real information.
  for (const auto& v : c) out.push_back(v.real());
  return out;
}

// A stable order-12 model (poles inside the unit circle) as a[0..12] of A(z),
// from six pole pairs of the given radius and angles.
std::vector<double> StableModel(double radius, double first_angle, double spacing) {
  std::vector<std::complex<double>> poles;
  for (int i = 0; i < 6; ++i) {
    // Each pair lies 0.02 closer to the origin than the one before, so a radius of 0.97 ends at
    // 0.87. With the angles used below, the last pair stays under π (at most 0.3 + 5 × 0.45 =
    // 2.55), so no pole meets its conjugate on the real axis.
    const auto p = std::polar(radius - 0.02 * i, first_angle + spacing * i);
    poles.push_back(p);
    poles.push_back(std::conj(p));
  }
  // A(z) = Π (1 − p z⁻¹): the monic polynomial in z with these roots, whose
  // coefficients read in descending powers are a[0..p].
  return FromRoots(poles);  // ascending in z: c[k] = a[12 − k]
}

std::vector<double> Reversed(std::vector<double> v) {
  std::reverse(v.begin(), v.end());
  return v;
}

// GoogleTest allows one stdout capture at a time, so body must not start another.
std::string CaptureStdout(const std::function<void()>& body) {
  testing::internal::CaptureStdout();
  body();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

TEST(ComplexAbrwTest, AngleRuleAndPolarForms) {
  const ComplexAbrw left = MORVIK_ab2rw(Rect(-1.0f, 0.0f));
  EXPECT_EQ(left.r, 1.0f);
  EXPECT_EQ(left.w, static_cast<float>(M_PI));
  // The origin has no direction of its own. The rule gives it −π/2, where std::atan2(0, 0) would
  // give 0.
  EXPECT_EQ(MORVIK_ab2rw(Rect(0.0f, 0.0f)).w, static_cast<float>(-M_PI / 2));
  EXPECT_EQ(MORVIK_ab2rw(Rect(0.0f, 0.0f)).r, 0.0f);
  EXPECT_FLOAT_EQ(MORVIK_ab2rw(Rect(-1.0f, -1.0f)).w, static_cast<float>(-3 * M_PI / 4));
  EXPECT_FLOAT_EQ(MORVIK_ab2rw(Rect(-1.0f, 1.0f)).w, static_cast<float>(3 * M_PI / 4));
  EXPECT_FLOAT_EQ(MORVIK_ab2rw(Rect(1.0f, 1.0f)).w, static_cast<float>(M_PI / 4));

  const ComplexAbrw up = MORVIK_rw2ab(Polar(2.0f, static_cast<float>(M_PI / 2)));
  // The float nearest π/2 is about 4.37e-8 too large, so its cosine is −4.37e-8 rather than 0, and
  // the modulus 2 doubles that.
  EXPECT_NEAR(up.a, -8.74e-8, 0.1e-8);
  EXPECT_EQ(up.b, 2.0f);

  // Division by a zero modulus keeps the dividend's polar pair.
  const ComplexAbrw kept = MORVIK_rw_div(Polar(3.0f, 0.5f), Polar(0.0f, 1.0f));
  EXPECT_EQ(kept.r, 3.0f);
  EXPECT_EQ(kept.w, 0.5f);
  EXPECT_EQ(kept.a, 0.0f);
  EXPECT_EQ(kept.b, 0.0f);
  const ComplexAbrw q = MORVIK_rw_div(Polar(3.0f, 0.5f), Polar(2.0f, 0.25f));
  EXPECT_FLOAT_EQ(q.r, 1.5f);
  EXPECT_FLOAT_EQ(q.w, 0.25f);

  // Rectangular arithmetic agrees with std::complex; a tiny divisor gives 0.
  const std::complex<float> x(1.5f, -2.0f);
  const std::complex<float> y(-0.5f, 0.75f);
  const ComplexAbrw product = MORVIK_ab_mut(Rect(1.5f, -2.0f), Rect(-0.5f, 0.75f));
  const ComplexAbrw quotient = MORVIK_ab_div(Rect(1.5f, -2.0f), Rect(-0.5f, 0.75f));
  EXPECT_FLOAT_EQ(product.a, (x * y).real());
  EXPECT_FLOAT_EQ(product.b, (x * y).imag());
  EXPECT_FLOAT_EQ(quotient.a, (x / y).real());
  EXPECT_FLOAT_EQ(quotient.b, (x / y).imag());
  // The square of 1e-20 is 1e-40, below the smallest normal float. The exact quotient would be
  // 1e20 in both parts, but the contract is 0.
  const ComplexAbrw tiny = MORVIK_ab_div(Rect(1.0f, 1.0f), Rect(1e-20f, 0.0f));
  EXPECT_EQ(tiny.a, 0.0f);
  EXPECT_EQ(tiny.b, 0.0f);
  const ComplexAbrw cube = MORVIK_rw_pow(Polar(2.0f, 0.5f), 3.0f);
  EXPECT_FLOAT_EQ(cube.r, 8.0f);
  EXPECT_FLOAT_EQ(cube.w, 1.5f);
}

TEST(PolynomialTest, ProductsAndRationalSum) {
  float out[4] = {9, 9, 9, 9};
  int32_t length = 0;
  const float p[] = {1, 1};
  const float q[] = {1, -1};
  MORVIK_Polynomial_MUT(out, &length, p, 2, q, 2);
  EXPECT_EQ(length, 3);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], 0.0f);
  EXPECT_EQ(out[2], -1.0f);
  float aliased[3] = {1, 1, 0};
  // The output is also the first factor. The result must still be 1 − x², so no input coefficient
  // may be lost while a later term needs it.
  MORVIK_Polynomial_MUT(aliased, &length, aliased, 2, q, 2);
  EXPECT_EQ(aliased[2], -1.0f);
  EXPECT_EQ(aliased[1], 0.0f);

  // An empty first factor yields lenA + lenB − 1 zeros.
  float zeros[3] = {7, 7, 7};
  const float cubic_part[] = {1, 2, 3};
  MORVIK_Polynomial_MUT(zeros, &length, p, 0, cubic_part, 3);
  EXPECT_EQ(length, 2);
  EXPECT_EQ(zeros[0], 0.0f);
  EXPECT_EQ(zeros[1], 0.0f);
  EXPECT_EQ(zeros[2], 7.0f);

  // 1/(1 + x) + 1/(1 − x) = 2/(1 − x²).
  float num[3] = {};
  float den[3] = {};
  int32_t num_length = 0;
  int32_t den_length = 0;
  const float one[] = {1};
  // Cross-multiplying gives (1 − x) + (1 + x) over (1 + x)(1 − x). The x terms cancel, but the
  // numerator keeps length 2 because a cancelled top term is not trimmed.
  MORVIK_Rational_Fraction_ADD(num, &num_length, den, &den_length, one, 1, p, 2, one, 1, q, 2);
  EXPECT_EQ(num_length, 2);
  EXPECT_EQ(den_length, 3);
  EXPECT_EQ(num[0], 2.0f);
  EXPECT_EQ(num[1], 0.0f);
  EXPECT_EQ(den[0], 1.0f);
  EXPECT_EQ(den[1], 0.0f);
  EXPECT_EQ(den[2], -1.0f);
}

TEST(PolynomialTest, PolesToFilterPolynomial) {
  const ComplexAbrw poles[] = {Rect(0.5f, 0.5f), Rect(0.5f, -0.5f), Rect(0.25f, 0.0f)};
  float out[4] = {};
  // With x = z⁻¹, the pair 0.5 ± 0.5i gives 1 − x + 0.5x². Multiplied by 1 − 0.25x, that is 1 −
  // 1.25x + 0.75x² − 0.125x³.
  EXPECT_EQ(MORVIK_zabroots2f(out, 3, poles), 1);
  const float expected[] = {1.0f, -1.25f, 0.75f, -0.125f};
  for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(out[i], expected[i]) << i;

  float untouched[4] = {5, 5, 5, 5};
  const ComplexAbrw unpaired[] = {Rect(0.5f, 0.5f), Rect(0.3f, 0.0f)};
  // The pole after 0.5 + 0.5i is not its conjugate, so the product would not be real. The call
  // returns 0 and leaves the output as it was.
  EXPECT_EQ(MORVIK_zabroots2f(untouched, 2, unpaired), 0);
  for (float v : untouched) EXPECT_EQ(v, 5.0f);

  // Pair factors multiply to the same polynomial with abroots2f.
  float pairs[5] = {};
  const ComplexAbrw reps[] = {Rect(0.5f, 0.5f), Rect(-0.2f, 0.6f)};
  // This form takes one pole per pair, so two records make order 4, whereas the zabroots2f call
  // below gets both members side by side.
  MORVIK_abroots2f(pairs, 4, reps);
  const ComplexAbrw full[] = {reps[0], MORVIK_ab_(reps[0]), reps[1], MORVIK_ab_(reps[1])};
  float rebuilt[5] = {};
  ASSERT_EQ(MORVIK_zabroots2f(rebuilt, 4, full), 1);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(pairs[i], rebuilt[i]) << i;
}

TEST(OwasTest, WindowsAnalysisAndSynthesis) {
  auto s = std::make_unique<OwasState>();
  s->frameLength = 4;
  s->hop = 2;
  s->windowType = 0;
  // Length and type must be set before this call, which fills the window from them. Type 0 at
  // length 4 matches 0.5 − 0.5·cos(2πi/3), the symmetric Hann form that reaches 0 at both ends.
  MORVIK_OWASCalcu_API(s.get());
  EXPECT_NEAR(s->window[0], 0.0f, 1e-7);
  EXPECT_FLOAT_EQ(s->window[1], 0.75f);
  EXPECT_FLOAT_EQ(s->window[2], 0.75f);
  EXPECT_NEAR(s->window[3], 0.0f, 1e-7);

  // W 256 / H 64: the frame is the last 256 input samples, windowed.
  s->frameLength = 256;
  s->hop = 64;
  s->windowType = 1;
  MORVIK_OWASCalcu_API(s.get());
  MORVIK_OWASReset_API(s.get());
  std::vector<int16_t> stream(64 * 6);
  for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<int16_t>(i + 1);
  std::vector<float> frame(256);
  // Six hops feed 384 samples with the values 1 to 384. The newest 256 start at stream[128], value
  // 129, so the first two hops have dropped out of the frame.
  for (int call = 0; call < 6; ++call) MORVIK_OWASAnalysisRun_API(s.get(), stream.data() + 64 * call, frame.data());
  for (int i = 0; i < 256; ++i) {
    EXPECT_FLOAT_EQ(frame[i], s->window[i] * static_cast<float>(stream[128 + i])) << i;
  }

  // Synthesis: overlap-add, then the stored tail once, then zeros; saturation.
  s->frameLength = 4;
  s->hop = 2;
  // The window is not recalculated for the shorter frame. That does not matter here, because the
  // outputs expected below are plain sums of frame values with no window applied.
  MORVIK_OWASReset_API(s.get());
  const float first[] = {30000, 5, 7.9f, -9.5f};
  int16_t out[2];
  MORVIK_OWASSynthesisRun_API(s.get(), first, out);
  EXPECT_EQ(out[0], 30000);
  EXPECT_EQ(out[1], 5);
  const float loud[] = {30000, 1, 0, 0};
  MORVIK_OWASSynthesisRun_API(s.get(), loud, out);
  EXPECT_EQ(out[0], 30007);  // 7.9 + 30000 truncated
  EXPECT_EQ(out[1], -8);     // −9.5 + 1 toward zero
  const float zero[] = {0, 0, 0, 0};
  const float over[] = {32767, -32768, 0, 0};
  MORVIK_OWASSynthesisRun_API(s.get(), zero, out);
  EXPECT_EQ(out[0], 0);
  MORVIK_OWASReset_API(s.get());
  MORVIK_OWASSynthesisRun_API(s.get(), over, out);
  const float more[] = {10, -10, 0, 0};
  MORVIK_OWASSynthesisRun_API(s.get(), more, out);
  EXPECT_EQ(out[0], 10);
  // Planting the overlap by hand drives the sums past 16 bits: 32000 + 32767 = 64767 and −32000 −
  // 32768 = −64768. Both must clamp rather than wrap.
  s->synthesisOverlap[0] = 32000;
  s->synthesisOverlap[1] = -32000;
  MORVIK_OWASSynthesisRun_API(s.get(), over, out);
  EXPECT_EQ(out[0], 32767);
  EXPECT_EQ(out[1], -32768);
}

TEST(QrRootsTest, QuadraticsAndPoles) {
  double u[2];
  double v[2];
  const double c1[] = {2, -3, 1};
  // Coefficients ascend, so this is x² − 3x + 2. The test does not rely on the order of the two
  // real roots, hence min and max.
  EXPECT_EQ(MORVIK_qrrt(c1, 2, u, v, 60, 1e-10), 1);
  EXPECT_DOUBLE_EQ(std::min(u[0], u[1]), 1.0);
  EXPECT_DOUBLE_EQ(std::max(u[0], u[1]), 2.0);
  EXPECT_EQ(v[0], 0.0);
  const double c2[] = {1, 0, 1};
  EXPECT_EQ(MORVIK_qrrt(c2, 2, u, v, 60, 1e-10), 1);
  EXPECT_EQ(u[0], 0.0);
  EXPECT_EQ(v[0], -1.0);
  EXPECT_EQ(v[1], 1.0);

  ComplexAbrw pole[1] = {Rect(9, 9)};
  const double inside[] = {1, -0.5};
  // The coefficients are read as 1 − 0.5z⁻¹ and the pole 0.5 comes back, not the root 2 in z⁻¹.
  // The status is 2 for this pole inside the unit circle and 1 for the pole at 2 below.
  EXPECT_EQ(MORVIK_qrrt_1_ab(inside, 1, pole, 28, 1e-5), 2);
  EXPECT_EQ(pole[0].a, 0.5f);
  const double outside[] = {1, -2};
  EXPECT_EQ(MORVIK_qrrt_1_ab(outside, 1, pole, 28, 1e-5), 1);
  EXPECT_EQ(pole[0].a, 2.0f);
  pole[0] = Rect(9, 9);
  const double at_origin[] = {0, 1};
  // A first coefficient of 0 leaves nothing to normalise by, so the call returns −2 and the preset
  // pole survives.
  EXPECT_EQ(MORVIK_qrrt_1_ab(at_origin, 1, pole, 28, 1e-5), -2);
  EXPECT_EQ(pole[0].a, 9.0f);

  const double resonator[] = {1, -1.0, 0.64};  // poles 0.8 at ±acos(0.625)
  ComplexAbrw polar[2];
  // Unlike the _ab form, this one returns 1 for poles inside the unit circle, so the two status
  // values cannot be compared with each other.
  EXPECT_EQ(MORVIK_qrrt_1_rw(resonator, 2, polar, 28, 1e-5), 1);
  EXPECT_NEAR(polar[0].r, 0.8f, 1e-6);
  EXPECT_NEAR(std::fabs(polar[0].w), std::acos(0.625), 1e-6);
  EXPECT_EQ(polar[0].w, -polar[1].w);
}

TEST(QrRootsTest, IterationLimitPrintsFail) {
  // A cubic needs a sweep: its 3 × 3 companion matrix does not deflate at once.
  const double c[] = {-6, 11, -6, 1};
  double u[3];
  double v[3];
  int32_t result = 0;
  // With a limit of 0 the finder gives up on (x − 1)(x − 2)(x − 3). The status leaves by
  // reference, so the checks run after the capture has ended.
  const std::string printed = CaptureStdout([&] { result = MORVIK_qrrt(c, 3, u, v, 0, 1e-10); });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(printed, "fail\n");
}

// Order-12 polynomials with known roots: the QR finder and the Newton descent
// agree; the poles of an all-pole model rebuild the model.
TEST(QrRootsTest, AgreesWithNewtonDescentAndRebuildsModels) {
  const struct {
    double radius, first, spacing;
  } models[] = {{0.95, 0.2, 0.45}, {0.9, 0.35, 0.4}, {0.85, 0.3, 0.45}, {0.97, 0.25, 0.3}};
  for (const auto& m : models) {
    const std::vector<double> a = Reversed(StableModel(m.radius, m.first, m.spacing));
    // Roots of a as a polynomial in x = z⁻¹ are the reciprocal poles.
    double u[12];
    double v[12];
    ASSERT_EQ(MORVIK_qrrt(a.data(), 12, u, v, 60, 1e-12), 1);
    // srrt takes a writable array, and a is needed unchanged for the pole and rebuild checks
    // below.
    std::vector<double> copy = a;
    double xr[12];
    double xi[12];
    ASSERT_EQ(MORVIK_srrt(copy.data(), 12, xr, xi), 1);
    std::vector<std::complex<double>> qr;
    std::vector<std::complex<double>> descent;
    for (int i = 0; i < 12; ++i) {
      qr.emplace_back(u[i], v[i]);
      descent.emplace_back(xr[i], xi[i]);
    }
    // The finders may list roots in different orders, so a QR root is compared with its closest
    // descent root rather than by index.
    for (const auto& root : qr) {
      double best = 1e9;
      for (const auto& other : descent) best = std::min(best, std::abs(root - other));
      EXPECT_LT(best, 1e-6) << root;
    }

    ComplexAbrw poles[12];
    ASSERT_EQ(MORVIK_qrrt_1_ab(a.data(), 12, poles, 28, 1e-5), 2) << m.radius;
    float rebuilt[13];
    ASSERT_EQ(MORVIK_zabroots2f(rebuilt, 12, poles), 1);
    // 32-bit poles and products: within 1e-5 of the largest coefficient.
    double largest = 1.0;
    // Rounding error grows with the size of the coefficients, so the tolerance is scaled by the
    // largest one.
    for (double v : a) largest = std::max(largest, std::fabs(v));
    for (int i = 0; i <= 12; ++i) EXPECT_NEAR(rebuilt[i], a[i], 1e-5 * largest) << i << " r " << m.radius;

    // The workspace path gives the same bits as the allocating one.
    std::vector<double> work(12 * 12);
    ComplexAbrw again[12];
    ASSERT_EQ(MORVIK_qrrt_1_ab_work(a.data(), 12, again, 28, 1e-5, work.data()), 2);
    for (int i = 0; i < 12; ++i) {
      EXPECT_EQ(again[i].a, poles[i].a);
      EXPECT_EQ(again[i].b, poles[i].b);
    }
    // The fixed-array rebuild gives the same bits as chained products.
    float chained[13] = {1};
    int32_t length = 1;
    for (int i = 0; i < 12; ++i) {
      // A quadratic factor covers a pole and its conjugate, so the member with negative b is
      // skipped. Real poles would be skipped too, but the models have none. Six factors raise the
      // length from 1 to 1 + 6 × 2 = 13.
      if (poles[i].b <= 0.0f) continue;
      float factor[3];
      MORVIK_abroot2f_2(factor, poles[i].a, poles[i].b);
      MORVIK_Polynomial_MUT(chained, &length, chained, length, factor, 3);
    }
    ASSERT_EQ(length, 13);
    for (int i = 0; i <= 12; ++i) EXPECT_EQ(chained[i], rebuilt[i]) << i;
  }
}

TEST(NewtonRootsTest, RealStepsAndDerivatives) {
  const float c[] = {1.0f, -0.5f};
  // f(x) = 1 − 0.5/x has value 0.5 and slope 0.5 at x = 1, so one step lands on 1 − 0.5/0.5 = 0.
  EXPECT_EQ(MORVIK_newton(c, 1, 1.0f), 0.0f);
  const float flat[] = {1.0f, 0.0f};
  // With a slope of 0 there is no step to take, so the failure value comes back. Floats of this
  // size are 8 apart and this number is a multiple of 8, so the exact comparison holds.
  EXPECT_EQ(MORVIK_newton(flat, 1, 1.0f), -123456792.0f);
  EXPECT_EQ(MORVIK_newton2(flat, 1, 1.0f), -123456792.0f);
  const float d_in[] = {1, 2, 3};
  float d[4];
  // The derivative of 1 + 2/x + 3/x² is −2/x² − 6/x³. Powers of 1/x rise by one, so order 2 needs
  // four output entries, and the in-place call below needs a spare one.
  MORVIK_dfx(d, 2, d_in);
  EXPECT_EQ(d[0], 0.0f);
  EXPECT_EQ(d[1], 0.0f);
  EXPECT_EQ(d[2], -2.0f);
  EXPECT_EQ(d[3], -6.0f);
  float in_place[4] = {1, 2, 3, 0};
  MORVIK_dfx(in_place, 2, in_place);
  EXPECT_EQ(in_place[3], -6.0f);
  // f(x) = 1 + 2/x + 3/x²: f′(2) = −2/4 − 6/8, f″(2) = 4/8 + 18/16.
  EXPECT_FLOAT_EQ(MORVIK_fx(d_in, 2, 2.0f), 2.75f);
  EXPECT_FLOAT_EQ(MORVIK_fx_1(d_in, 2, 2.0f), -1.25f);
  EXPECT_FLOAT_EQ(MORVIK_fx_2(d_in, 2, 2.0f), 1.625f);
  // Too long for the derivative arrays: the failure value, nothing written.
  std::vector<float> big(300, 1.0f);
  std::vector<float> out(300, 7.0f);
  EXPECT_EQ(MORVIK_dfx(out.data(), 198, big.data()), nullptr);
  EXPECT_EQ(out[0], 7.0f);
  EXPECT_EQ(MORVIK_newton(big.data(), 198, 1.0f), -123456792.0f);
}

TEST(NewtonRootsTest, ComplexStepsConvergeOnAResonator) {
  // f(z) = 1 − 1.0 z⁻¹ + 0.64 z⁻²: poles 0.8 e^{±iθ}, cos θ = 0.625.
  const double theta = std::acos(0.625);
  const float c[] = {1.0f, -1.0f, 0.64f};
  ComplexAbrw z = Polar(0.7f, 1.0f);
  for (int i = 0; i < 20; ++i) z = MORVIK_newton_rw(c, 2, z);
  EXPECT_NEAR(z.r, 0.8f, 1e-5);
  EXPECT_NEAR(z.w, theta, 1e-5);
  ComplexAbrw z2 = Polar(0.7f, 1.0f);
  for (int i = 0; i < 10; ++i) z2 = MORVIK_newton2_rw(c, 2, z2);
  EXPECT_NEAR(z2.r, 0.8f, 1e-4);
  EXPECT_NEAR(z2.w, theta, 1e-4);
  // Powers of z⁻¹ have no finite value at modulus 0. The step yields NaN instead of a failure
  // code, so a caller has to test for it.
  EXPECT_TRUE(std::isnan(MORVIK_newton2_rw(c, 2, Polar(0.0f, 0.0f)).r));

  // Zero-modulus derivative: z comes back unchanged.
  const float constant[] = {1.0f};
  const ComplexAbrw same = MORVIK_newton_rw(constant, 0, Polar(0.5f, 0.3f));
  EXPECT_EQ(same.r, 0.5f);
  EXPECT_EQ(same.w, 0.3f);

  ComplexAbrw found[2];
  // Success is 0 here, unlike the positive status of the QR finder. The expected real part is 0.8
  // × 0.625 = 0.5.
  EXPECT_EQ(MORVIK_f2abroots_1nei(found, c, 2), 0);
  EXPECT_NEAR(found[0].a, 0.5f, 1e-4);
  EXPECT_NEAR(found[0].b, 0.8 * std::sin(theta), 1e-4);
  // Poles 1.25 e^{±i·0.9}: outside the disc, every start is used up.
  const float unstable[] = {1.0f, static_cast<float>(-2 * 1.25 * std::cos(0.9)), 1.5625f};
  EXPECT_EQ(MORVIK_f2abroots_1nei(found, unstable, 2), -1);
}

TEST(NewtonRootsTest, DescentFindsRootsAndFailsOnNegligibleCoefficients) {
  double a[] = {2, -3, 1};
  double xr[2];
  double xi[2];
  ASSERT_EQ(MORVIK_srrt(a, 2, xr, xi), 1);
  EXPECT_NEAR(xr[0], 2.0, 1e-9);  // the first root accepted lands at the top
  EXPECT_NEAR(xr[1], 1.0, 1e-9);
  EXPECT_EQ(xi[0], 0.0);
  EXPECT_EQ(xi[1], 0.0);
  double tiny[] = {1, 1e-20, 1e-19};
  int32_t result = 0;
  // Both higher coefficients are negligible beside the constant 1, so the descent has no usable
  // leading term and reports failure.
  const std::string printed = CaptureStdout([&] { result = MORVIK_srrt(tiny, 2, xr, xi); });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(printed, "fail\n");
  // A complex pair and zero roots.
  double pair[] = {0, 0, 2, -2, 1};  // x²(x² − 2x + 2): 1 ± i, 0, 0
  double pr[4];
  double pi[4];
  ASSERT_EQ(MORVIK_srrt(pair, 4, pr, pi), 1);
  std::vector<std::complex<double>> roots;
  for (int i = 0; i < 4; ++i) roots.emplace_back(pr[i], pi[i]);
  std::sort(roots.begin(), roots.end(), [](auto x, auto y) { return x.real() + x.imag() < y.real() + y.imag(); });
  EXPECT_NEAR(std::abs(roots[0]), 0.0, 1e-9);
  EXPECT_NEAR(std::abs(roots[1]), 0.0, 1e-9);
  EXPECT_NEAR(std::abs(roots[2] - std::complex<double>(1, -1)), 0.0, 1e-7);
  EXPECT_NEAR(std::abs(roots[3] - std::complex<double>(1, 1)), 0.0, 1e-7);
}

}  // namespace
