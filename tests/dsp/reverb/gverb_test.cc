/*
 * Exercises the whole reverb, mostly through the wrapper handle and in two tests directly on the
 * inner engine. Most tests open a handle, change numbered settings, push blocks of float samples
 * through the process call and examine the output or the handle's fields. State carries over from
 * one block to the next, so a long response can be gathered in pieces, and settings made before
 * the first block shape all of it. Buffer lengths count samples over all channels, not frames.
 */
#include "dsp/reverb/gverb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/reverb/libireverb.h"

namespace {

constexpr int kRate = 48000;

// Owns one reverb handle and closes it on scope exit, so a failed assertion that leaves the test
// early does not leak it.
struct Wrapper {
  explicit Wrapper(int channels = 1, int frame = 480) : h(MORVIK_LibIReverbOpen(kRate, channels, frame, 1.0f)) {}
  ~Wrapper() { MORVIK_LibIReverbClose(h); }
  myReverb* h;
};

TEST(GverbTest, OpenDefaultsAt48kHz) {
  Wrapper w;
  ASSERT_NE(w.h, nullptr);
  const ty_gverb* v = w.h->verb;
  // The delay lines share one size while the lengths in use differ, the longest being 9318 of
  // 43352.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(v->fdndels[i]->size, 43352);
  const int32_t lens[4] = {9318, 7608, 6589, 5893}, taps[4] = {3825, 2800, 1449, 5};
  const int32_t left[4] = {922, 703, 2632, 1634}, right[4] = {922, 663, 2482, 1823};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(v->fdnlens[i], lens[i]);
    EXPECT_EQ(v->taps[i], taps[i]);
    EXPECT_EQ(v->ldifs[i]->size, left[i]);
    EXPECT_EQ(v->rdifs[i]->size, right[i]);
    // Each tap gain is alpha raised to the tap's delay in samples, so it has to match the tap
    // position checked above.
    EXPECT_FLOAT_EQ(v->tapgains[i], static_cast<float>(std::pow(v->alpha, taps[i])));
  }
  EXPECT_EQ(w.h->delayLength, 1);
  EXPECT_FLOAT_EQ(w.h->dryGain, 0.8f);
  EXPECT_EQ(MORVIK_LibIReverbGetChannelNum(w.h), 1);
  // Setting 4 is the output delay in seconds, stored as seconds times rate plus one: 0.5 gives
  // 24000 + 1. A request of 7 is held to the one-second length, 48001.
  MORVIK_LibIReverbSetReverb(w.h, 4, 0.0f);
  EXPECT_EQ(w.h->delayLength, 1);
  MORVIK_LibIReverbSetReverb(w.h, 4, 0.5f);
  EXPECT_EQ(w.h->delayLength, 24001);
  MORVIK_LibIReverbSetReverb(w.h, 4, 7.0f);
  EXPECT_EQ(w.h->delayLength, 48001);
}

TEST(GverbTest, OpenRefusesBadArguments) {
  const struct {
    int rate, channels, frame;
    float delay;
  } bad[] = {{48001, 1, 480, 1.0f}, {96000, 2, 480, 1.0f}, {0, 1, 480, 1.0f},   {48000, 3, 480, 1.0f},
             {48000, 0, 480, 1.0f}, {48000, 1, 0, 1.0f},   {48000, 1, -5, 1.0f}, {48000, 1, 480, NAN},
             {48000, 1, 480, -1.0f}};
  for (const auto& c : bad) EXPECT_EQ(MORVIK_LibIReverbOpen(c.rate, c.channels, c.frame, c.delay), nullptr) << c.rate;
  EXPECT_EQ(gverb_new(kRate, 300.0f, 120.0f, 8.0f, 0.1f, 15.0f, 0.75f, 0.1f, 0.03f), nullptr);  // taps overflow
}

TEST(GverbTest, ProcessRefusesOversizedAndOddFrames) {
  Wrapper mono(1, 480), stereo(2, 480);
  // The output is prefilled with 7 so that a refused call can be shown to have written nothing.
  std::vector<float> in(2000, 100.0f), out(2000, 7.0f);
  EXPECT_EQ(MORVIK_LibIReverbProcess(mono.h, in.data(), 481, out.data(), 2000), -1);
  // Two channels of 480 frames allow 960 samples, so 962 is too many though even; 101 fits but
  // cannot be split into pairs.
  EXPECT_EQ(MORVIK_LibIReverbProcess(stereo.h, in.data(), 962, out.data(), 2000), -1);
  EXPECT_EQ(MORVIK_LibIReverbProcess(stereo.h, in.data(), 101, out.data(), 101), -1);
  EXPECT_EQ(MORVIK_LibIReverbProcess(nullptr, in.data(), 100, out.data(), 100), -1);
  for (float s : out) ASSERT_EQ(s, 7.0f);
  EXPECT_EQ(MORVIK_LibIReverbProcess(stereo.h, in.data(), 960, out.data(), 960), 0);
}

TEST(GverbTest, NanInputActsAsZero) {
  ty_gverb* a = gverb_new(kRate, 300.0f, 66.0f, 8.0f, 0.1f, 15.0f, 0.75f, 0.1f, 0.0316f);
  ty_gverb* b = gverb_new(kRate, 300.0f, 66.0f, 8.0f, 0.1f, 15.0f, 0.75f, 0.1f, 0.0316f);
  ASSERT_TRUE(a && b);
  for (int i = 0; i < 20000; ++i) {
    const float x = (i % 97 == 0) ? 1000.0f : 0.0f;
    const bool bad = i % 13 == 0;
    float al, ar, bl, br;
    // Every 13th sample is bad: NaN when i is odd, 2.0e5 when even. Engine b gets zero at the same
    // places, so exact equality shows that neither value leaves a trace in the feedback state.
    gverb_do(a, &al, &ar, bad ? (i % 2 ? NAN : 2.0e5f) : x);
    gverb_do(b, &bl, &br, bad ? 0.0f : x);
    ASSERT_EQ(al, bl) << i;
    ASSERT_EQ(ar, br) << i;
  }
  gverb_free(a);
  gverb_free(b);
}

// Energy decay (Schroeder backward integration) of the wrapper's impulse
// response: monotone, and a longer reverberation time decays longer.
double DecayTimeSeconds(float setting, std::vector<double>* edc_out) {
  Wrapper w(1, 4800);
  MORVIK_LibIReverbSetReverb(w.h, 1, setting);
  MORVIK_LibIReverbSetReverb(w.h, 3, 0.5f);
  const int n = kRate * 6;
  std::vector<float> in(n, 0.0f), out(n);
  in[0] = 30000.0f;  // 16-bit scale: the output delay truncates to integers
  for (int off = 0; off < n; off += 4800) MORVIK_LibIReverbProcess(w.h, in.data() + off, 4800, out.data() + off, 4800);
  std::vector<double> edc(n);
  double acc = 0;
  // Sample 0 is left out of the sum because the dry impulse lands there and would swamp the tail;
  // edc[1] is therefore the 0 dB reference.
  for (int i = n - 1; i >= 1; --i) {
    acc += static_cast<double>(out[i]) * out[i];
    edc[i] = acc;
  }
  edc[0] = acc;
  // Time from −5 dB to −25 dB, extrapolated to 60 dB (T20).
  int t5 = -1, t25 = -1;
  for (int i = 1; i < n; ++i) {
    const double db = 10.0 * std::log10(edc[i] / edc[1]);
    if (t5 < 0 && db <= -5.0) t5 = i;
    if (t25 < 0 && db <= -25.0) t25 = i;
  }
  if (edc_out) *edc_out = edc;
  // The 20 dB span is tripled to give 60 dB, so 16000 samples between the marks means 1.0 s. A
  // response that never falls by 25 dB returns a huge time, which fails the upper bound on the
  // short setting.
  return t25 < 0 ? 1e9 : 3.0 * (t25 - t5) / kRate;
}

TEST(GverbTest, ImpulseResponseDecaysAndFollowsTheReverbTime) {
  std::vector<double> edc;
  const double short_t = DecayTimeSeconds(0.05f, &edc);  // 0.81 s
  // Summing squares backward cannot rise with i, so this fails only if a NaN got into the output.
  for (size_t i = 2; i < edc.size(); ++i) ASSERT_LE(edc[i], edc[i - 1]);
  const double long_t = DecayTimeSeconds(0.2f, nullptr);  // 3.24 s
  EXPECT_GT(short_t, 0.2);
  EXPECT_LT(short_t, 2.0);
  // Early reflections weigh on the first 20 dB, so the ratio stays below
  // that of the settings.
  EXPECT_GT(long_t, 1.3 * short_t);
}

TEST(GverbTest, StaysBoundedOnLongNoiseAndMixesDryAndWet) {
  Wrapper w(2, 480);
  uint32_t seed = 1;
  std::vector<float> in(960), out(960);
  double peak = 0, e_in = 0, e_out = 0;
  for (int block = 0; block < 1000; ++block) {  // 10 s of stereo noise
    for (float& s : in) {
      seed = seed * 1664525u + 1013904223u;
      // The top 16 bits of the seed, centred and scaled, give noise between -8192 and 8191.75. The
      // fixed starting seed makes each run identical.
      s = static_cast<float>(static_cast<int32_t>(seed >> 16) - 32768) * 0.25f;
    }
    ASSERT_EQ(MORVIK_LibIReverbProcess(w.h, in.data(), 960, out.data(), 960), 0);
    for (int i = 0; i < 960; ++i) {
      ASSERT_TRUE(std::isfinite(out[i]));
      peak = std::fmax(peak, std::fabs(out[i]));
      e_in += in[i] * in[i];
      e_out += out[i] * out[i];
    }
  }
  EXPECT_LT(peak, 32768.0 * 4);
  EXPECT_GT(e_out, 0.5 * e_in);
  // Dry only: wet gain 0 gives exactly dry·x.
  MORVIK_LibIReverbSetReverb(w.h, 3, 0.0f);
  // The tail from the noise is still in the engine at this point, so an exact match also shows
  // that zero wet gain hides it completely.
  MORVIK_LibIReverbProcess(w.h, in.data(), 960, out.data(), 960);
  for (int i = 0; i < 960; ++i) ASSERT_FLOAT_EQ(out[i], in[i] * 0.8f);
  // Level 1: dry gain 1 + 0.2 − 1.2 = 0, early level 0.
  MORVIK_LibIReverbSetReverb(w.h, 2, 1.0f);
  EXPECT_NEAR(w.h->dryGain, 0.0f, 1e-6f);
  EXPECT_NEAR(w.h->verb->earlylevel, 0.0f, 1e-6f);
}

// With the dry path silenced, the first non-zero output sample marks the arrival of the wet
// signal. Any dry remainder would show up at sample 0. The bound of 240 is about half of the 481
// slots.
TEST(GverbTest, OutputDelayShiftsTheWetSignal) {
  Wrapper w(1, 4800);
  MORVIK_LibIReverbSetReverb(w.h, 2, 1.0f);  // no dry signal
  MORVIK_LibIReverbSetReverb(w.h, 4, 0.01f);  // 481 samples
  ASSERT_EQ(w.h->delayLength, 481);
  std::vector<float> in(4800, 0.0f), out(4800);
  in[0] = 30000.0f;
  MORVIK_LibIReverbProcess(w.h, in.data(), 4800, out.data(), 4800);
  // Left and right steps share one counter, so the left line fills every
  // other slot: nothing is heard before the line has been walked through.
  int first = -1;
  for (int i = 0; i < 4800 && first < 0; ++i)
    if (out[i] != 0.0f) first = i;
  // If the output is silent throughout, first stays -1 and this check fails as well.
  EXPECT_GE(first, 240);
}

TEST(GverbTest, SplitAndMergeInterleave) {
  const int16_t in[6] = {1, -1, 2, -2, 3, -3};
  int16_t l[3] = {}, r[3] = {}, back[6] = {};
  // The count of 6 covers both channels and must equal 3 per channel times 2.
  MORVIK_SplitCh(in, 6, l, r, 3, 2);
  EXPECT_EQ(l[2], 3);
  EXPECT_EQ(r[1], -2);
  MORVIK_Mergech(l, r, 3, back, 6, 2);
  EXPECT_EQ(std::vector<int16_t>(back, back + 6), std::vector<int16_t>(in, in + 6));
  int16_t untouched[3] = {9, 9, 9};
  MORVIK_SplitCh(in, 5, untouched, r, 3, 2);  // count does not match
  MORVIK_SplitCh(in, 3, untouched, r, 3, 1);  // mono has nothing to split
  EXPECT_EQ(untouched[0], 9);
}

}  // namespace
