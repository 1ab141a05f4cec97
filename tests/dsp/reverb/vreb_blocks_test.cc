/*
 * Checks the reverb's building blocks: echo line, delay, diffuser, feedback network, exciter and
 * mixing matrices. The parser turns the settings in VrebIfParams into sample counts, gains and
 * corners in VrebParams; a Set call loads a block's state, and the Proc calls that take a state
 * advance it. Impulses serve as input where a delay or gain has to be read off directly.
 */
#include "dsp/reverb/vreb_blocks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

VrebIfParams Interface(int32_t size_factor) {
  VrebIfParams in{};
  in.rate = 48000;
  in.excFreq1 = 1500.0f;
  in.excFreq2 = 3000.0f;
  in.excMix = 0.3f;
  in.fdnSizeFactor = size_factor;
  in.fdnMixGain = 0.9f;
  in.fdnFilterValue[0] = 8000.0f;
  in.fdnFilterValue[1] = 200.0f;
  in.fdnFilterValue[2] = 6000.0f;
  in.echoFirstMs = 10.0f;
  in.echoLastMs = 110.0f;
  in.echoDecay = 0.5f;
  in.dryDb = -6.0f;
  in.wetDb = 0.0f;
  return in;
}

TEST(VrebTest, DefaultEchoReturnsEightTimesTheInputFromLongAgo) {
  auto st = std::make_unique<VrebEchoState>();
  MORVIK_VrebEchoInit(st.get());
  std::vector<float> in(16000, 0.0f), out(16000);
  in[7] = 0.25f;
  in[100] = -1.0f;
  MORVIK_VrebEchoFbProc(st.get(), in.data(), out.data(), 16000);
  // The whole input returns once, 15000 samples late and eight times as loud: 0.25 at 7 becomes 2
  // at 15007, −1 at 100 becomes −8 at 15100.
  for (int i = 0; i < 16000; ++i) ASSERT_EQ(out[i], i >= 15000 ? 8.0f * in[i - 15000] : 0.0f) << i;
}

TEST(VrebTest, EchoTapsAndDecayGains) {
  VrebParams p{};
  const int32_t taps[8] = {3, 10, 11, 50, 120, 121, 300, 480};
  for (int k = 0; k < 8; ++k) p.echoTap[k] = taps[k];
  p.echoDecay = 0.5f;
  auto st = std::make_unique<VrebEchoState>();
  MORVIK_VrebEchoInit(st.get());
  MORVIK_VrebEchoSet(st.get(), &p);
  // Each gain is −echoDecay times the one before, so the signs alternate. Powers of two are exact
  // in float, which allows EXPECT_EQ.
  const float want_gain[8] = {1.0f, -0.5f, 0.25f, -0.125f, 0.0625f, -0.03125f, 0.015625f, -0.0078125f};
  for (int k = 0; k < 8; ++k) EXPECT_EQ(st->tapGain[k], want_gain[k]);
  std::vector<float> in(1000, 0.0f), out(1000);
  in[0] = 1.0f;
  MORVIK_VrebEchoFbProc(st.get(), in.data(), out.data(), 1000);
  std::vector<float> want(1000, 0.0f);
  // One pass: the impulse is overwritten once the line has gone round.
  for (int k = 0; k < 8; ++k) want[taps[k]] += want_gain[k];
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(out[i], want[i]) << i;
}

TEST(VrebTest, SetClampsLengthsToTheBuffers) {
  VrebParams p{};
  for (int k = 0; k < 8; ++k) p.echoTap[k] = 20000 + k;
  auto echo = std::make_unique<VrebEchoState>();
  MORVIK_VrebEchoSet(echo.get(), &p);
  EXPECT_EQ(echo->length, 15000);
  // 14999 is the last index of the 15000-sample line; a larger tap would read past it.
  for (int k = 0; k < 8; ++k) EXPECT_EQ(echo->tapIndex[k], 14999);
  VrebDiffuserState dif;
  MORVIK_VrebDiffuserSet(&dif, 500, 0.5f);
  EXPECT_EQ(dif.length, 100);
  MORVIK_VrebDiffuserSet(&dif, -4, 0.5f);
  // The lower limit is 1, because a ring of zero or negative length has no slot to use.
  EXPECT_EQ(dif.length, 1);
  VrebTimeDelayState del;
  MORVIK_VrebTimeDelaySet(&del, 5000);
  EXPECT_EQ(del.length, 900);
  // The network, fed a size factor far too large, stays inside its buffers.
  VrebIfParams in = Interface(1000);
  MORVIK_VrebIfParser(&p, &in);
  VrebFdnState fdn;
  MORVIK_VrebFdnInit(&fdn);
  MORVIK_VrebFdnSet(&fdn, &p);
  for (int b = 0; b < 4; ++b) EXPECT_EQ(fdn.delay[b].length, 900);
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(std::isfinite(MORVIK_VrebFdnProc(&fdn, i == 0 ? 1.0f : 0.0f)));
}

TEST(VrebTest, DelayAndDiffuserImpulseResponses) {
  VrebTimeDelayState del;
  MORVIK_VrebTimeDelaySet(&del, 37);
  VrebDiffuserState dif;
  MORVIK_VrebDiffuserSet(&dif, 10, 0.5f);
  std::vector<float> in(100, 0.0f), d(100), a(100);
  in[0] = 1.0f;
  // Neither block had an Init call, so the zeros expected before sample 37 need the line to be
  // clear once Set has run.
  MORVIK_VrebTimeDelayFbProc(&del, in.data(), d.data(), 100);
  MORVIK_VrebDiffuserFbProc(&dif, in.data(), a.data(), 100);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(d[i], i == 37 ? 1.0f : 0.0f);
  // Schroeder all-pass: c, then 1 − c², then −c(1 − c²), every N samples.
  EXPECT_EQ(a[0], 0.5f);
  EXPECT_EQ(a[10], 0.75f);
  EXPECT_EQ(a[20], -0.375f);
  double e = 0;
  for (float s : a) e += s * s;
  // The 100 samples hold nine echoes after the first value; the energy cut off is 0.75 × 0.25^9,
  // about 3e-6, inside the tolerance.
  EXPECT_NEAR(e, 1.0, 1e-5);  // all-pass: energy kept
}

TEST(VrebTest, SaturatorValues) {
  // The curve is lopsided: 1 gives 0.4218 but −1 gives −3.2423. That asymmetry creates even
  // harmonics as well as odd ones.
  const struct {
    float x, want;
  } cases[] = {{0.0f, 0.0f}, {0.5f, 0.7897f}, {1.0f, 0.4218f}, {-1.0f, -3.2423f}, {3.0f, 2.5f * std::atan(2.7f) - 2.5f}};
  for (const auto& c : cases) EXPECT_NEAR(MORVIK_VrebExcHarmProc(c.x), c.want, 1e-4f) << c.x;
  EXPECT_EQ(MORVIK_VrebExcHarmProc(0.0f), 0.0f);
}

TEST(VrebTest, ParserDerivesTheBlocks) {
  VrebIfParams in = Interface(3);
  VrebParams p{};
  ASSERT_EQ(MORVIK_VrebIfParser(&p, &in), 0);
  // The delays are multiples of the size factor 3, such as 447 = 3 × 149 and 879 = 3 × 293, and
  // stay below the 900-sample limit.
  const int32_t delays[4] = {447, 633, 789, 879}, difs[4] = {53, 65, 77, 91};
  for (int b = 0; b < 4; ++b) {
    EXPECT_EQ(p.fdnDelay[b], delays[b]);
    EXPECT_EQ(p.fdnDiffuser[b].length, difs[b]);
  }
  EXPECT_EQ(p.excFilter[0].type, MORVIK_APEQ_FREDIV_HIGHPASS);
  EXPECT_EQ(p.excFilter[1].cornerHz, 3000.0f);
  EXPECT_EQ(p.fdnFilter[5].type, MORVIK_APEQ_FREDIV_LOWPASS);
  EXPECT_EQ(p.fdnFilter[5].cornerHz, 6000.0f);
  // t0 = 480, t1 = 5280 samples.
  const int32_t taps[8] = {542, 676, 964, 1060, 2164, 2750, 3134, 4660};
  for (int k = 0; k < 8; ++k) EXPECT_EQ(p.echoTap[k], taps[k]) << k;
  EXPECT_NEAR(p.dryGain, 0.501187f, 1e-5f);
  EXPECT_EQ(p.wetGain, 1.0f);
}

// The network with the voice reverb's settings rings on and dies away.
TEST(VrebTest, NetworkDecaysAndExcitationAddsHarmonics) {
  VrebIfParams in = Interface(3);
  VrebParams p{};
  MORVIK_VrebIfParser(&p, &in);
  VrebFdnState fdn;
  MORVIK_VrebFdnInit(&fdn);
  MORVIK_VrebFdnSet(&fdn, &p);
  std::vector<double> energy(10, 0.0);
  for (int i = 0; i < 48000; ++i) {
    const float y = MORVIK_VrebFdnProc(&fdn, i == 0 ? 1.0f : 0.0f);
    energy[i / 4800] += static_cast<double>(y) * y;
  }
  EXPECT_GT(energy[0], 0.0);
  // Windows are 100 ms long. The comparison is strict, so the network must still be ringing in the
  // ninth window: two silent ones in a row would fail.
  for (int k = 1; k < 10; ++k) EXPECT_LT(energy[k], energy[k - 1]) << k;

  VrebExcState exc;
  MORVIK_VrebExcInit(&exc);
  MORVIK_VrebExcSet(&exc, &p);
  std::vector<float> x(4800), y(4800);
  for (int i = 0; i < 4800; ++i) x[i] = 0.5f * std::sin(2.0f * 3.14159265f * 500.0f * i / 48000.0f);
  ASSERT_EQ(MORVIK_VrebExcFbProc(&exc, x.data(), y.data(), 4800), 0);
  double diff = 0;
  for (int i = 0; i < 4800; ++i) diff += (y[i] - x[i]) * (y[i] - x[i]);
  EXPECT_GT(diff, 0.0);
  exc.mix = 0.0f;
  MORVIK_VrebExcFbProc(&exc, x.data(), y.data(), 4800);
  EXPECT_EQ(x, y);
}

TEST(VrebTest, MixingMatrices) {
  const float in[4] = {1.0f, 2.0f, 3.0f, 4.0f};
  float out[4];
  // With gain 2 the outputs are plain signed sums: 1+2+3+4 = 10, 1−2+3−4 = −2, 1+2−3−4 = −4,
  // 1−2−3+4 = 0.
  MORVIK_VrebFdnMixmatProc(in, out, 2.0f);
  EXPECT_EQ(out[0], 10.0f);
  EXPECT_EQ(out[1], -2.0f);
  EXPECT_EQ(out[2], -4.0f);
  EXPECT_EQ(out[3], 0.0f);
  MORVIK_VrebFdnMixmat2Proc(in, out, 1.41422f);
  EXPECT_FLOAT_EQ(out[0], 5.0f);
  EXPECT_FLOAT_EQ(out[1], -5.0f);
  EXPECT_FLOAT_EQ(out[2], -3.0f);
  EXPECT_FLOAT_EQ(out[3], -1.0f);
}

}  // namespace
