/*
 * Drives a narrow-band signal detector with synthetic frames and checks its spectral measures,
 * rate limits and hold counter. Each 20 ms frame advances a window of 25 frames, and the verdict
 * is taken only when that window closes, so the tests feed whole windows and look at the frame
 * where the hold first shows. A detector carries its state from frame to frame, which is why Reset
 * and refused frame sizes are tested as well.
 */
#include "dsp/vad/signal_detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

// Two tones 420 and 500 Hz: centroid about 460 Hz, spread about 40 Hz.
std::vector<int16_t> NarrowBand(int32_t rate, int32_t n, int32_t start) {
  std::vector<int16_t> v(n);
  // start is the index of the first sample, so consecutive frames continue both tones without a
  // phase jump. The summed peak of 12000 fits int16.
  for (int32_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(start + i) / rate;
    v[i] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 420 * t) + 6000 * std::sin(2 * M_PI * 500 * t));
  }
  return v;
}

TEST(SignalDetectorTest, SupportedRatesOnly) {
  EXPECT_EQ(MORVIK_SignalDetector_Initial(48000), nullptr);
  EXPECT_EQ(MORVIK_SignalDetector_Initial(44100), nullptr);
  for (int32_t rate : {8000, 16000, 32000}) {
    MORVIK_SignalDetector* d = MORVIK_SignalDetector_Initial(rate);
    ASSERT_NE(d, nullptr) << rate;
    // A 32 ms transform gives 256, 512 and 1024 points at the three rates, which keeps the bin
    // spacing at 31.25 Hz for each of them.
    EXPECT_EQ(d->fft_size, rate * 32 / 1000);
    EXPECT_EQ(d->frame_length, rate / 50);
    MORVIK_SignalDetector_Free(d);
  }
  MORVIK_SignalDetector_Free(nullptr);
}

TEST(SignalDetectorTest, CentroidAndSpread) {
  std::vector<float> p(MORVIK_SSD_BINS, 0.0f);
  EXPECT_EQ(MORVIK_ssd_spectralCentroid(p.data()), 0.0f);
  EXPECT_EQ(MORVIK_ssd_spectralSpread(p.data()), 0.0f);
  p[16] = 2.0f;  // 500 Hz
  EXPECT_FLOAT_EQ(MORVIK_ssd_spectralCentroid(p.data()), 500.0f);
  EXPECT_FLOAT_EQ(MORVIK_ssd_spectralSpread(p.data()), 0.0f);
  p[14] = 2.0f;  // 437.5 Hz
  // Equal power in two bins puts the centroid halfway, (437.5 + 500) / 2, and the spread at the
  // distance from it to either bin.
  EXPECT_FLOAT_EQ(MORVIK_ssd_spectralCentroid(p.data()), 468.75f);
  EXPECT_FLOAT_EQ(MORVIK_ssd_spectralSpread(p.data()), 31.25f);
  EXPECT_EQ(MORVIK_ssd_fk[128], 4000.0f);
}

TEST(SignalDetectorTest, NarrowBandRaisesTheHoldAtTheWindowEnd) {
  for (int32_t rate : {8000, 16000, 32000}) {
    MORVIK_SignalDetector* d = MORVIK_SignalDetector_Initial(rate);
    ASSERT_NE(d, nullptr);
    const int32_t n = rate / 50;
    std::vector<int32_t> got;
    for (int32_t frame = 0; frame < 30; ++frame) {
      const auto x = NarrowBand(rate, n, frame * n);
      got.push_back(MORVIK_SignalDetector_Process(d, x.data(), n));
    }
    for (int32_t frame = 0; frame < 24; ++frame) EXPECT_EQ(got[frame], 0) << rate << " frame " << frame;
    EXPECT_EQ(got[24], 224) << rate;  // raised to 225 at the end of the first window, counted down
    EXPECT_EQ(got[29], 219) << rate;
    MORVIK_SignalDetector_Reset(d);
    const auto x = NarrowBand(rate, n, 0);
    // Without the reset the hold would still be counting down from 219 and this call would return
    // nonzero.
    EXPECT_EQ(MORVIK_SignalDetector_Process(d, x.data(), n), 0);
    MORVIK_SignalDetector_Free(d);
  }
}

TEST(SignalDetectorTest, BroadbandNoiseAndWrongSizesDoNothing) {
  MORVIK_SignalDetector* d = MORVIK_SignalDetector_Initial(16000);
  ASSERT_NE(d, nullptr);
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> dist(-8000, 8000);
  std::vector<int16_t> x(320);
  for (int32_t frame = 0; frame < 100; ++frame) {
    for (auto& s : x) s = static_cast<int16_t>(dist(rng));
    EXPECT_EQ(MORVIK_SignalDetector_Process(d, x.data(), 320), 0);
  }
  EXPECT_EQ(MORVIK_SignalDetector_Process(d, x.data(), 160), 0);  // not 20 ms
  std::vector<float> power(128, 1.0f);
  EXPECT_EQ(MORVIK_SignalDetector_ProcessPower(d, power.data(), 128), 0);
  // The 100 valid frames close four windows exactly, leaving 0. A refused call that still counted
  // would leave 1 or 2.
  EXPECT_EQ(d->frame_counter, 100 % 25);
  MORVIK_SignalDetector_Free(d);
}

}  // namespace
