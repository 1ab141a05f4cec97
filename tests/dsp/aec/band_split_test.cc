/*
 * Splits 32 kHz audio into two half-rate bands and joins them again, checking level, purity, band
 * separation and saturation. One state object serves both directions and carries the filter memory
 * between calls, so a signal must pass through the same state in order. The joined signal differs
 * from the input in phase, which is why the tests compare levels and envelopes, not samples.
 */
#include <gtest/gtest.h>

#include <vector>

#include "dsp/aec/band_split.h"
#include "support/test_signals.h"

namespace {

using kivo::test::Pcm;

// Works in 20 ms frames: 320 samples in, 160 per band, 320 back. Samples after the last whole
// frame stay zero in the result. The bands are appended to the optional outputs, so a caller
// should pass empty vectors.
Pcm SplitThenJoin(const Pcm& x, Pcm* low_out = nullptr, Pcm* high_out = nullptr) {
  MORVIK_SplitState split;
  MORVIK_Split_Init(&split);
  Pcm low(160), high(160), y(x.size());
  for (size_t i = 0; i + 320 <= x.size(); i += 320) {
    int32_t nl = 0, nh = 0;
    MORVIK_Split_Process(&split, x.data() + i, 320, 32000, low.data(), &nl, high.data(), &nh);
    EXPECT_EQ(nl, 160);
    EXPECT_EQ(nh, 160);
    if (low_out) low_out->insert(low_out->end(), low.begin(), low.end());
    if (high_out) high_out->insert(high_out->end(), high.begin(), high.end());
    MORVIK_Synth_Process(&split, low.data(), high.data(), 32000, y.data() + i, 320);
  }
  return y;
}

TEST(BandSplit, SplitThenSynthesisKeepsLevelAndPurity) {
  // Only the all-pass phase changes: tones keep level and stay clean.
  for (double hz : {300.0, 3000.0, 7000.0, 11000.0, 15000.0}) {
    const Pcm x = kivo::test::MakeTone(32000, hz, 0.5, -12.0);
    const Pcm y = SplitThenJoin(x);
    // Measuring starts 3200 samples in, 100 ms, so that the filters' settling does not count.
    EXPECT_NEAR(kivo::test::RmsDbfs(y.data() + 3200, 9600), kivo::test::RmsDbfs(x.data() + 3200, 9600), 0.3) << hz;
    EXPECT_LT(kivo::test::ThdNDb(y.data() + 3200, 9600, 32000, hz), -40.0) << hz;
  }
  const Pcm x = kivo::test::LoadSpeech(32000);
  const Pcm y = SplitThenJoin(x);
  EXPECT_NEAR(kivo::test::RmsDbfs(y), kivo::test::RmsDbfs(x), 0.5);
  EXPECT_GT(kivo::test::EnvelopeCorrelation(x.data(), x.size(), y.data(), y.size(), 320), 0.98);
}

TEST(BandSplit, BandsCarryTheirHalves) {
  struct Case {
    double hz;
    bool in_low;
  };
  // The bands meet at 8 kHz, half of the 16 kHz that a 32 kHz rate can carry.
  for (const Case c : {Case{1000, true}, Case{6000, true}, Case{10000, false}, Case{14000, false}}) {
    const Pcm x = kivo::test::MakeTone(32000, c.hz, 0.5, -12.0);
    Pcm low, high;
    SplitThenJoin(x, &low, &high);
    const Pcm& wanted = c.in_low ? low : high;
    const Pcm& other = c.in_low ? high : low;
    // Each band runs at 16 kHz, so 1600 samples skip the same 100 ms here.
    EXPECT_GT(kivo::test::RmsDbfs(wanted.data() + 1600, 4000) - kivo::test::RmsDbfs(other.data() + 1600, 4000), 25.0)
        << c.hz;
  }
}

TEST(BandSplit, StateCarriesAcrossCalls) {
  const Pcm x = kivo::test::LoadSpeech(32000);
  MORVIK_SplitState one, two;
  MORVIK_Split_Init(&one);
  MORVIK_Split_Init(&two);
  Pcm l1(320), h1(320), l2(320), h2(320);
  int32_t nl, nh;
  MORVIK_Split_Process(&one, x.data() + 8000, 640, 32000, l1.data(), &nl, h1.data(), &nh);
  MORVIK_Split_Process(&two, x.data() + 8000, 200, 32000, l2.data(), &nl, h2.data(), &nh);
  // The first 200 samples gave 100 per band, so this call writes from offset 100 and adds 220,
  // making up the 320 of the single call.
  MORVIK_Split_Process(&two, x.data() + 8200, 440, 32000, l2.data() + 100, &nl, h2.data() + 100, &nh);
  EXPECT_EQ(l1, l2);
  EXPECT_EQ(h1, h2);
}

TEST(BandSplit, FullScaleSaturatesWithoutWrapping) {
  Pcm x(640, 32767);
  MORVIK_SplitState s;
  MORVIK_Split_Init(&s);
  Pcm low(320), high(320), y(640);
  int32_t nl, nh;
  MORVIK_Split_Process(&s, x.data(), 640, 32000, low.data(), &nl, high.data(), &nh);
  MORVIK_Synth_Process(&s, low.data(), high.data(), 32000, y.data(), 640);
  for (int i = 400; i < 640; ++i) EXPECT_GE(y[i], 32000) << i;  // settled, clipped, never negative
  for (int16_t v : low) EXPECT_GE(v, 0);
  // Other rates and short counts do nothing.
  nl = -7;
  EXPECT_EQ(MORVIK_Split_Process(&s, x.data(), 640, 16000, low.data(), &nl, high.data(), &nh), 0);
  EXPECT_EQ(nl, -7);
  y.assign(640, 5);
  MORVIK_Synth_Process(&s, low.data(), high.data(), 32000, y.data(), 1);
  EXPECT_EQ(y[0], 5);
}

}  // namespace
