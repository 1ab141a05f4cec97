/*
 * Checks the feature extraction and resynthesis helpers one by one on inputs whose results can be
 * worked out by hand: silence, flat spectra, constants and pulse trains. Spectra are interleaved
 * real and imaginary floats, so 513 bins take 1026 values. The frame functions carry state between
 * calls, and a test that wants an independent frame resets that state first.
 */
#include "dsp/neural/speech_features.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

TEST(SpeechFeaturesTest, SilentFirstFrameGivesPeriod510AndNoGain) {
  auto st = std::make_unique<MORVIK_ulma_denoise_state>();
  *st = MORVIK_ulma_denoise_state{};
  ne10_fft_r2c_plan_float32_t* fx = MORVIK_dsp_fft_open(1024);
  ne10_fft_r2c_plan_float32_t* fp = MORVIK_dsp_fft_open(1024);
  std::vector<float> X(1026), P(1026), Ex(29), Ep(29), Exp(29), features(49), in(640, 0.0f);
  EXPECT_EQ(MORVIK_ulma_compute_frame_features(st.get(), X.data(), P.data(), fx, fp, Ex.data(),
                                               Ep.data(), Exp.data(), features.data(), in.data()),
            0);
  EXPECT_EQ(st->last_period, 510);
  EXPECT_EQ(st->last_gain, 0.0f);
  // The period is stored centred and scaled: 0.01·(510 − 300) = 2.1.
  EXPECT_FLOAT_EQ(features[47], 0.01f * (510 - 300));
  // log10(0.01) = -2 in every band, floored at -9 ... the DCT of a constant.
  EXPECT_NEAR(features[10], 0.0f, 1e-4);
  EXPECT_EQ(st->memid, 1);
  MORVIK_dsp_fft_close(fx);
  MORVIK_dsp_fft_close(fp);
}

TEST(SpeechFeaturesTest, TriangularBandsDoubleTheEdges) {
  std::vector<float> X(1026, 0.0f);
  for (int k = 0; k < 513; ++k) X[2 * k] = 1.0f;  // energy 1 per bin
  std::vector<float> E(29);
  MORVIK_ulma_band_energy(E.data(), X.data());
  EXPECT_FLOAT_EQ(E[0], 2.0f * (1.0f + 0.75f + 0.5f + 0.25f));
  // Rising weights 0, 0.25, 0.5, 0.75 add to 1.5 and falling ones to 2.5, so an inner band four
  // bins wide on both sides gets 4.
  EXPECT_FLOAT_EQ(E[1], 4.0f);
  // The top band gets only the rising halves of its lower neighbour: doubled.
  const int s = 512 - 452;
  float top = 0.0f;
  for (int j = 0; j < s; ++j) top += static_cast<float>(j) / s;
  // The 60 rising weights add to 29.5, so the doubled edge band holds 59.
  EXPECT_NEAR(E[28], 2.0f * top, 1e-3);
  // The same rule over the other layouts: total weight is the bin count.
  for (auto [table, bands] : {std::pair{eband5ms_16k, 56}, std::pair{eband5ms_gru_howling, 24}}) {
    std::vector<float> Y(514, 0.0f);
    for (int k = 0; k < 257; ++k) Y[2 * k + 1] = 1.0f;
    std::vector<float> out(bands);
    MORVIK_ulma_gru32k_band_corr(table, Y.data(), Y.data(), out.data(), bands);
    float sum = 0.0f;
    for (int i = 0; i < bands; ++i) sum += out[i];
    // The two edge bands are doubled, so half of each is taken off again before the weights are
    // added up.
    const float halves = (out[0] + out[bands - 1]) / 2.0f;
    EXPECT_NEAR(sum - halves, 256.0f, 1e-3);
  }
}

TEST(SpeechFeaturesTest, DctOfConstantIsSqrtBTimesValue) {
  for (int bands : {24, 29, 48, 56}) {
    std::vector<float> table(bands * bands), in(bands, 2.5f), out(bands);
    MORVIK_ulma_build_dct(table.data(), bands);
    MORVIK_ulma_dct_n(table.data(), bands, out.data(), in.data());
    // An orthonormal transform puts a constant wholly into coefficient 0: for 24 bands, √24·2.5 ≈
    // 12.25.
    EXPECT_NEAR(out[0], std::sqrt(static_cast<float>(bands)) * 2.5f, 1e-4) << bands;
    for (int i = 1; i < bands; ++i) EXPECT_NEAR(out[i], 0.0f, 1e-4) << bands << ":" << i;
  }
}

TEST(SpeechFeaturesTest, PitchOfAPulseTrainAt16k) {
  // A 16 kHz glottal-like pulse train with period 100 samples (160 Hz).
  constexpr int kLen = 576;
  for (int period : {80, 100, 144}) {
    std::vector<float> x(kLen);
    for (int i = 0; i < kLen; ++i) {
      const int phase = i % period;
      x[i] = 8000.0f * std::exp(-phase / 6.0f) * std::cos(0.3f * phase);
    }
    std::vector<float> lp(kLen / 2);
    MORVIK_ulma_gru32k_pitch_downsample(x.data(), lp.data(), kLen);
    MORVIK_pitch_scratch scratch{};
    int32_t found = 0;
    // Offsets into lp are at half rate, 128 for a lag of 256, while lengths and lags are in
    // full-rate samples. The result counts down from the longest lag, so period 100 is found =
    // 156.
    MORVIK_ulma_pitch_search(lp.data() + 128, lp.data(), 320, 256 - 60, &found, &scratch);
    int32_t t = 256 - found;
    // t goes in as the search's guess, which may be a multiple such as 160 for period 80, and
    // comes back refined.
    const float gain = MORVIK_ulma_remove_doubling(lp.data(), 256, 20, 320, &t, 0, &scratch, 0.0f);
    EXPECT_NEAR(t, period, 2) << period;
    EXPECT_GT(gain, 0.8f) << period << " found " << t;
  }
}

TEST(SpeechFeaturesTest, SynthesisTruncatesAndClamps) {
  auto st = std::make_unique<MORVIK_ulma_denoise_state>();
  *st = MORVIK_ulma_denoise_state{};
  ne10_fft_r2c_plan_float32_t* plan = MORVIK_dsp_fft_open(1024);
  // Only bin 0: the backward transform is the constant v; the flat part of
  // the window passes it unchanged.
  const float cases[][2] = {{1.9f, 1}, {-1.9f, -1}, {1e6f, 32767}, {-1e6f, -32768}};
  // The state is reset for each case, or the overlap kept from the previous frame would add to the
  // next. The value 1.9 must give 1 and −1.9 give −1: truncation toward zero, not rounding or
  // floor.
  for (const auto& c : cases) {
    *st = MORVIK_ulma_denoise_state{};
    std::vector<float> Y(1026, 0.0f);
    Y[0] = c[0];
    std::vector<int16_t> out(640);
    MORVIK_ulma_frame_synthesis(st.get(), out.data(), plan, Y.data());
    EXPECT_EQ(out[500], static_cast<int16_t>(c[1])) << c[0];
  }
  MORVIK_dsp_fft_close(plan);
}

TEST(SpeechFeaturesTest, GainInterpolationLeavesTopBinZero) {
  std::vector<float> band(29, 1.0f), gains(513, -1.0f);
  // The gains start at −1, so the 0 expected in the top bin has to be written by the call.
  band[3] = 0.0f;
  MORVIK_bandGain_stftGain(gains.data(), band.data());
  EXPECT_EQ(gains[512], 0.0f);
  EXPECT_FLOAT_EQ(gains[12], 0.0f);  // edge of band 3
  EXPECT_FLOAT_EQ(gains[14], 0.5f);  // half way to band 4
  EXPECT_FLOAT_EQ(gains[100], 1.0f);
}

}  // namespace
