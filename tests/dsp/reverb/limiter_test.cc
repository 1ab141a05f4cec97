#include "dsp/reverb/limiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "support/test_signals.h"

namespace {

constexpr int kLookAhead = 255;

std::vector<float> Limit(CLimiter* lim, const std::vector<float>& x) {
  std::vector<float> y(x.size());
  EXPECT_EQ(lim->FbProcess(x.data(), y.data(), static_cast<int32_t>(x.size())), 0);
  return y;
}

std::vector<float> Tone(double rate, double hz, double amp, size_t n) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = static_cast<float>(amp * std::sin(2 * M_PI * hz * double(i) / rate));
  return x;
}

kivo::test::Pcm ToPcm(const std::vector<float>& x) {
  kivo::test::Pcm p(x.size());
  for (size_t i = 0; i < x.size(); ++i) p[i] = static_cast<int16_t>(std::lround(x[i] * 32767.0f));
  return p;
}

// THD+N of a float tone: residual after a least-squares fit of DC, cosine
// and sine at hz, relative to the fitted sinusoid, in dB.
double ThdNDb(const float* x, size_t n, double rate, double hz) {
  double m[3][3] = {}, v[3] = {};
  for (size_t i = 0; i < n; ++i) {
    const double ph = 2 * M_PI * hz * double(i) / rate;
    const double b[3] = {1.0, std::cos(ph), std::sin(ph)};
    for (int r = 0; r < 3; ++r) {
      v[r] += b[r] * x[i];
      for (int c = 0; c < 3; ++c) m[r][c] += b[r] * b[c];
    }
  }
  // Gaussian elimination of the 3 × 3 normal equations.
  for (int p = 0; p < 3; ++p) {
    for (int r = p + 1; r < 3; ++r) {
      const double f = m[r][p] / m[p][p];
      for (int c = p; c < 3; ++c) m[r][c] -= f * m[p][c];
      v[r] -= f * v[p];
    }
  }
  double coef[3];
  for (int r = 2; r >= 0; --r) {
    double s = v[r];
    for (int c = r + 1; c < 3; ++c) s -= m[r][c] * coef[c];
    coef[r] = s / m[r][r];
  }
  double e = 0;
  for (size_t i = 0; i < n; ++i) {
    const double ph = 2 * M_PI * hz * double(i) / rate;
    const double fit = coef[0] + coef[1] * std::cos(ph) + coef[2] * std::sin(ph);
    e += (x[i] - fit) * (x[i] - fit);
  }
  const double tone = (coef[1] * coef[1] + coef[2] * coef[2]) / 2 * double(n);
  return 10 * std::log10(e / tone);
}

TEST(CLimiterTest, ConstantBelowGatePassesLateAtSettledGain) {
  auto lim = std::make_unique<CLimiter>();
  EXPECT_EQ(lim->gate, 0.9999f);
  lim->SetGate(0.99f);
  const auto y = Limit(lim.get(), std::vector<float>(2000, 0.5f));
  for (int i = 0; i < kLookAhead; ++i) ASSERT_EQ(y[i], 0.0f) << i;
  for (size_t i = kLookAhead; i < y.size(); ++i) ASSERT_NEAR(y[i], 0.49900126f, 1e-7) << i;
  EXPECT_EQ(lim->active, 0);
}

TEST(CLimiterTest, IsolatedPeakIsBroughtUnderTheGateAndGainRecovers) {
  auto lim = std::make_unique<CLimiter>();
  lim->SetGate(0.99f);
  EXPECT_EQ(lim->Process(2.0f), 0.0f);
  // The gain starts falling the moment the peak enters the window.
  EXPECT_LT(lim->gain, 0.96f);
  EXPECT_EQ(lim->active, 1);
  std::vector<float> y(kLookAhead);
  for (int i = 1; i < kLookAhead; ++i) y[i] = lim->Process(0.0f);
  EXPECT_EQ(lim->active, 1);
  EXPECT_NEAR(lim->Process(0.0f), 0.98802269f, 1e-7);  // the peak, 255 late
  // The next input pushes the peak out of the 256-sample window.
  lim->Process(0.0f);
  EXPECT_EQ(lim->active, 0);
  float last = lim->gain;
  for (int i = 0; i < 48000; ++i) {
    lim->Process(0.0f);
    ASSERT_GE(lim->gain, last) << i;
    last = lim->gain;
  }
  EXPECT_GT(lim->gain, 0.99f);
  EXPECT_LE(lim->gain, 0.9981f);  // capped by the settled smoothed target
}

// +12 dBFS noise with random bursts and gaps: not one sample over the
// gate, whatever the gate; and the output is not simply muted.
TEST(CLimiterTest, NoSampleExceedsTheGateOnLoudNoise) {
  const int rate = 48000;
  std::mt19937 rng(2024);
  std::normal_distribution<float> noise(0.0f, 3.981f);  // RMS +12 dBFS
  std::uniform_real_distribution<float> burst(0.0f, 6.0f);
  std::uniform_int_distribution<int> len(20, 4000);
  std::vector<float> x;
  x.reserve(10 * rate);
  while (x.size() < size_t(10 * rate)) {
    const float g = burst(rng) < 1.0f ? 0.01f : burst(rng);
    for (int i = len(rng); i > 0; --i) x.push_back(g * noise(rng));
  }
  x.resize(10 * rate);
  for (const float gate : {0.99f, 0.9999f, 0.5f}) {
    auto lim = std::make_unique<CLimiter>();
    lim->SetGate(gate);
    const auto y = Limit(lim.get(), x);
    float peak = 0;
    double energy = 0;
    for (const float v : y) {
      peak = std::max(peak, std::fabs(v));
      energy += double(v) * v;
    }
    EXPECT_LE(peak, gate) << "gate " << gate;
    EXPECT_GT(std::sqrt(energy / double(y.size())), 0.1 * gate) << "gate " << gate;
  }
  // Lowering the gate while loud samples sit in the delay line leaves the
  // hard clamp alone to keep the ceiling; it must not overshoot by a
  // rounding step either.
  auto lim = std::make_unique<CLimiter>();
  lim->SetGate(0.99f);
  std::vector<float> y(x.size());
  const int32_t step = 4800;
  for (size_t at = 0; at < x.size(); at += step) {
    const float gate = (at / step) % 2 ? 0.99f : 0.37f;
    lim->SetGate(gate);
    lim->FbProcess(x.data() + at, y.data() + at, step);
    for (size_t i = at; i < at + step; ++i) ASSERT_LE(std::fabs(y[i]), gate) << i;
  }
}

// A tone below the gate comes out 255 samples late, 0.017 dB quieter and
// otherwise untouched; speech is delayed by exactly the look-ahead.
TEST(CLimiterTest, QuietSignalsPassCleanAndExactlyLate) {
  const double rate = 48000;
  auto lim = std::make_unique<CLimiter>();
  lim->SetGate(0.99f);
  const auto x = Tone(rate, 997, 0.25, 48000);
  const auto y = Limit(lim.get(), x);
  const size_t skip = 2000;  // the smoothed gain settles within this
  EXPECT_LT(ThdNDb(y.data() + skip, y.size() - skip, rate, 997), -110.0);
  double in = 0, out = 0;
  for (size_t i = skip; i + kLookAhead < x.size(); ++i) {
    in += double(x[i]) * x[i];
    out += double(y[i + kLookAhead]) * y[i + kLookAhead];
  }
  EXPECT_NEAR(10 * std::log10(out / in), 20 * std::log10(0.0999 / 0.1001), 0.002);

  auto lim2 = std::make_unique<CLimiter>();
  lim2->SetGate(0.99f);
  const auto speech = kivo::test::LoadSpeech(48000);
  std::vector<float> s(std::min<size_t>(speech.size(), 3 * 48000));
  for (size_t i = 0; i < s.size(); ++i) s[i] = speech[i] / 32768.0f;
  const auto ys = Limit(lim2.get(), s);
  EXPECT_EQ(kivo::test::FindDelay(ToPcm(s), ToPcm(ys), 600), kLookAhead);
  EXPECT_GT(kivo::test::SnrAfterAlignmentDb(ToPcm(s), ToPcm(ys), 600), 60.0);
}

// Below the gate with no peak in the window the tree is left alone.
TEST(CLimiterTest, QuietInputLeavesTheTreeUntouched) {
  auto lim = std::make_unique<CLimiter>();
  lim->SetGate(0.99f);
  lim->Process(1.5f);
  for (int i = 0; i < 300; ++i) lim->Process(0.1f);
  ASSERT_EQ(lim->active, 0);
  float tree[CLimiter::kTreeSize];
  std::memcpy(tree, lim->peakTree, sizeof(tree));
  Limit(lim.get(), Tone(48000, 440, 0.9, 4800));
  EXPECT_EQ(0, std::memcmp(tree, lim->peakTree, sizeof(tree)));
}

TEST(CLimiterTest, ResetClearsStateButKeepsTheGate) {
  auto lim = std::make_unique<CLimiter>();
  lim->SetGate(0.5f);
  Limit(lim.get(), Tone(48000, 300, 1.5, 1000));
  ASSERT_LT(lim->gain, 0.9f);
  lim->Reset();
  EXPECT_EQ(lim->gate, 0.5f);
  EXPECT_EQ(lim->gain, 1.0f);
  EXPECT_EQ(lim->smoothedTarget, 1.0f);
  EXPECT_EQ(lim->releaseTarget, 1.0f);
  EXPECT_EQ(lim->writeIndex, 0);
  EXPECT_EQ(lim->active, 0);
  const auto y = Limit(lim.get(), std::vector<float>(kLookAhead, 0.3f));
  for (const float v : y) ASSERT_EQ(v, 0.0f);  // the delay line was cleared
}

TEST(CLimiterTest, InPlaceBlockEqualsPerSample) {
  auto a = std::make_unique<CLimiter>();
  auto b = std::make_unique<CLimiter>();
  auto x = Tone(48000, 150, 1.8, 3000);
  std::vector<float> ref(x.size());
  for (size_t i = 0; i < x.size(); ++i) ref[i] = a->Process(x[i]);
  EXPECT_EQ(b->FbProcess(x.data(), x.data(), static_cast<int32_t>(x.size())), 0);
  EXPECT_EQ(0, std::memcmp(ref.data(), x.data(), x.size() * sizeof(float)));
  EXPECT_EQ(b->FbProcess(x.data(), x.data(), 0), 0);
}

}  // namespace
