// Dynamics stage: curve segments, smoothing times, never-clip, the fixed and
// noise-driven curves, NaN repair, and what a limiter does to a real tone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "dsp/agc/dynamics.h"
#include "dsp/agc/voln.h"
#include "support/test_signals.h"

namespace {

MORVIK_DynamicState Configured(const MORVIK_StaticCurve& curve, int rate = 16000, float attack = 1.0f,
                               float release = 130.0f) {
  MORVIK_DynamicState d;
  std::memset(&d, 0, sizeof(d));
  d.curve = curve;
  d.channels = 1;
  d.sample_rate = rate;
  d.attack_ms = attack;
  d.release_ms = release;
  MORVIK_DynamicCalcu_API(&d);
  MORVIK_DynamicReset_API(&d);
  return d;
}

// Gain in dB that a run gives a single level, with smoothing switched off.
float GainAt(MORVIK_DynamicState d, float level) {
  d.coefs[0] = d.coefs[2] = 1.0f;
  d.coefs[1] = d.coefs[3] = 0.0f;
  d.array_mode = 1;
  int16_t in = 1000, out = 0;
  float db = 0;
  MORVIK_DynamicRun_API(&d, &in, &level, 1, &out, &db);
  return db;
}

MORVIK_StaticCurve TwoPoints() {
  MORVIK_StaticCurve c{};
  c.first_slope = 2.0f;  // expander below -40
  c.points = 2;
  c.x[0] = -40.0f;
  c.y[0] = -40.0f;
  c.x[1] = -10.0f;
  c.y[1] = -10.0f;
  c.top = -5.0f;
  return c;
}

TEST(DynamicsTest, LevelOnAThresholdBelongsToTheLowerSegment) {
  const MORVIK_DynamicState d = Configured(TwoPoints());
  // Segment 0 at x = -40 gives 0 dB; just above, the unity middle segment.
  EXPECT_NEAR(GainAt(d, -40.0f), 0.0f, 1e-4);
  EXPECT_NEAR(GainAt(d, -50.0f), -10.0f, 1e-4);  // slope 2 below the point
  // At x = -10 the middle segment (unity) holds; the top segment rises to
  // (0, -5) from (-10, -10) with output slope 0.5.
  EXPECT_NEAR(GainAt(d, -10.0f), 0.0f, 1e-4);
  EXPECT_NEAR(GainAt(d, -4.0f), -3.0f, 1e-4);
  EXPECT_NEAR(d.clip_level, 10.0f, 1e-4);
}

TEST(DynamicsTest, AttackAndReleaseReach95PercentInTheirTimes) {
  MORVIK_DynamicState d = Configured(TwoPoints());
  struct Case {
    float from, to;
    int samples;
  };
  for (const Case c : {Case{1.0f, 0.0f, 16}, Case{0.0f, 1.0f, 2080}}) {
    float state = c.from, last = 0;
    std::vector<float> gains(c.samples, c.to), smoothed(c.samples);
    MORVIK_Gain_d_To_Gain(gains.data(), smoothed.data(), &state, &last, c.samples, d.coefs[0], d.coefs[1], d.coefs[2],
                          d.coefs[3]);
    const float covered = (smoothed.back() - c.from) / (c.to - c.from);
    EXPECT_NEAR(covered, 0.95f, 0.002f) << c.samples;
    const float before = (smoothed[c.samples - 2] - c.from) / (c.to - c.from);
    EXPECT_LT(before, 0.95f);
  }
}

TEST(DynamicsTest, NeverClipPullsLevelsAboveTheClipLevelToFullScale) {
  MORVIK_NatureMix nm{};
  nm.channels = 1;
  nm.sample_rate = 16000;
  nm.inputs = 1;
  nm.option_set = 1;
  MORVIK_NatureMixCalcu_API_ForVMic(&nm);
  MORVIK_NatureMixReset_API(&nm);
  ASSERT_EQ(nm.dyn.never_clip, 1);
  const float level = nm.dyn.clip_level + 6.0f;
  // A steady 32-bit value 6 dB above the clip level.
  const int32_t v = static_cast<int32_t>(32768.0 * std::pow(10.0, level / 20.0));
  std::vector<int32_t> in(400, v);
  std::vector<float> levels(400, level);
  std::vector<int16_t> out(400);
  nm.dyn.array_mode = 1;
  std::vector<float> db(400);
  MORVIK_DynamicRun_API_intinsout(&nm.dyn, in.data(), levels.data(), 400, out.data(), db.data());
  EXPECT_NEAR(db[0], -level, 1e-4);
  EXPECT_GE(out.back(), 32700);  // 0 dBFS once the smoother has followed
}

TEST(DynamicsTest, StaticCurveResetIsUnityWithoutTheWideBit) {
  MORVIK_StaticCurve c{};
  MORVIK_StaticCurvReset(&c, 0);
  const MORVIK_DynamicState d = Configured(c);
  for (float x : {-90.0f, -30.0f, -1.8f, -1.0f, 0.0f}) EXPECT_NEAR(GainAt(d, x), 0.0f, 1e-4) << x;
  MORVIK_StaticCurvReset(&c, 0x100);
  const MORVIK_DynamicState w = Configured(c);
  EXPECT_NEAR(GainAt(w, -20.0f), 11.9f, 1e-4);  // slope 1 through (-15, -3.1)
  EXPECT_NEAR(GainAt(w, 0.0f), -1.2f, 1e-4);
}

TEST(DynamicsTest, NoiseCurveFollowsTheFloorAndLimitsExpansion) {
  MORVIK_StaticCurve c{};
  MORVIK_UpdateCurv3(&c, 1, 0, -60.0f);
  EXPECT_EQ(c.points, 4);
  EXPECT_FLOAT_EQ(c.x[0], -62.0f);
  EXPECT_NEAR(c.x[1], -58.57f, 1e-4);
  EXPECT_NEAR(c.y[1], -57.28f, 1e-4);
  EXPECT_FLOAT_EQ(c.x[3], -6.0f);
  // The third point: where the slope-1.73 line meets the slope-0.37 line
  // through (-6, -3), its lift over unity limited to 7 dB under a deep floor.
  EXPECT_NEAR(c.x[2], (-3.0f + 57.28f + 1.73f * -58.57f + 0.37f * 6.0f) / 1.36f, 1e-3);
  EXPECT_NEAR(c.y[2], c.x[2] + 7.0f, 1e-4);
  // A loud floor clamps to -17 and allows no lift at the third point.
  MORVIK_UpdateCurv3(&c, 0, 0, -10.0f);
  EXPECT_FLOAT_EQ(c.x[0], -14.0f);
  EXPECT_LE(c.y[2], c.x[2] + 1e-4);
  // Bit 8 with an echo mode: a single echo-aware point, result 2.
  MORVIK_DynamicState d = Configured(TwoPoints());
  EXPECT_EQ(MORVIK_UpdateDy(&d, 8, 2, 1, 0, -50.0f), 2);
  EXPECT_EQ(d.curve.points, 1);
  EXPECT_FLOAT_EQ(d.curve.x[0], -36.0f);
  EXPECT_EQ(MORVIK_UpdateDy(&d, 0, 0, 1, 0, -50.0f), 0);
}

TEST(DynamicsTest, BrokenGainStateIsRepairedAndTheInputPassed) {
  MORVIK_DynamicState d = Configured(TwoPoints());
  d.smoothed_gain = std::numeric_limits<float>::quiet_NaN();
  std::vector<int32_t> in = {1000, -2000, 40000};
  std::vector<float> levels = {-30.0f, -24.0f, 1.7f};
  std::vector<int16_t> out(3);
  MORVIK_DynamicRun_API_intinsout(&d, in.data(), levels.data(), 3, out.data(), nullptr);
  EXPECT_EQ(out, (std::vector<int16_t>{1000, -2000, 32767}));
  EXPECT_EQ(d.smoothed_gain, 1.0f);
}

// A listener's view of the limiter curve of the gain engine: a tone below the
// knee comes out unchanged; a tone pushed 6 dB over full scale comes out
// below full scale, with its pitch and little distortion.
TEST(DynamicsTest, LimiterKeepsQuietTonesCleanAndLoudTonesUnclipped) {
  constexpr int kRate = 16000;
  MORVIK_NatureMix nm{};
  nm.channels = 1;
  nm.sample_rate = kRate;
  nm.inputs = 1;
  nm.option_set = 1;
  MORVIK_NatureMixCalcu_API_ForVMic(&nm);
  MORVIK_NatureMixReset_API(&nm);
  const kivo::test::Pcm quiet = kivo::test::MakeTone(kRate, 440.0, 1.0, -12.0);
  kivo::test::Pcm out(quiet.size());
  for (size_t pos = 0; pos + 320 <= quiet.size(); pos += 320) {
    std::vector<int32_t> wide(quiet.begin() + pos, quiet.begin() + pos + 320);
    MORVIK_ComlimRun_API_intIshortO(&nm, wide.data(), 320, &out[pos]);
  }
  EXPECT_GT(kivo::test::SnrAfterAlignmentDb(quiet, out, 10), 60.0);

  MORVIK_NatureMixReset_API(&nm);
  const kivo::test::Pcm tone = kivo::test::MakeTone(kRate, 440.0, 1.0, -6.0);
  for (size_t pos = 0; pos + 320 <= tone.size(); pos += 320) {
    std::vector<float> hot(320);
    for (int i = 0; i < 320; ++i) hot[i] = tone[pos + i] * 4.0f;  // +6 dB over full scale
    MORVIK_ComlimRun_API(&nm, hot.data(), 320, &out[pos]);
  }
  const kivo::test::Pcm settled(out.begin() + 3200, out.end());
  EXPECT_LE(kivo::test::PeakAbs(settled.data(), settled.size()), 32767);
  int run = 0, longest = 0;
  for (int16_t v : settled) longest = std::max(longest, run = (v >= 32767 || v <= -32767) ? run + 1 : 0);
  EXPECT_LT(longest, 3);
  EXPECT_NEAR(kivo::test::DominantFrequency(settled.data(), settled.size(), kRate), 440.0, 10.0);
  EXPECT_LT(kivo::test::ThdNDb(settled, kRate, 440.0), -20.0);
}

}  // namespace
