/*
 * Checks the noise suppressor's small numeric helpers against hand-worked values and against
 * properties that must hold, such as kept power and falling curves. Each test builds its own input
 * buffers, calls the helpers directly and compares the results. The band-table test chains its
 * calls: the table fetched for 16000 feeds the bin-to-band sums, and those sums feed the way back
 * to bins. The background-noise test is the stateful one, where the number and order of frames
 * decide the result.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/ns/ns_helpers.h"

namespace {

TEST(NsHelpersTest, Float2ShortSaturatesAndTruncates) {
  // The ±1.7 pair tells truncation from the alternatives: rounding would give 2 and -2, and floor
  // would give -2 for the negative value.
  const float in[] = {32767.9f, -32768.5f, -1.7f, 1.7f, 40000.0f, -40000.0f, 0.0f};
  const int16_t want[] = {32767, -32768, -1, 1, 32767, -32768, 0};
  int16_t out[7] = {};
  MORVIK_ULMA_Float2Short(in, out, 7);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(out[i], want[i]) << i;
}

TEST(NsHelpersTest, LogSpectralAmplitudeTable) {
  // The expected values fit exp(E1(v) / 2). At 0.01, E1 is about 4.038 and exp(2.019) is about
  // 7.5305. An argument of 0, where E1 is infinite, gets that same finite value.
  EXPECT_NEAR(MORVIK_ULMA_exp_expint(0.0f), 7.53053f, 1e-4);
  EXPECT_NEAR(MORVIK_ULMA_exp_expint(0.01f), 7.53053f, 1e-4);
  EXPECT_NEAR(MORVIK_ULMA_exp_expint(1.0f), 1.11593f, 1e-4);
  EXPECT_FLOAT_EQ(MORVIK_ULMA_exp_expint(100.0f), 1.0f);
  // Monotonically falling toward 1.
  for (float v = 0.02f; v < 5.0f; v += 0.1f) EXPECT_GE(MORVIK_ULMA_exp_expint(v), MORVIK_ULMA_exp_expint(v + 0.1f));
}

TEST(NsHelpersTest, MedianSortAndExtremes) {
  const float x[] = {3, 1, 2, 4};
  // An even count takes the upper of the two middle values: 1, 2, 3, 4 gives 3, not 2.5. An empty
  // input gives 0.
  EXPECT_EQ(MORVIK_ULMA_GetMedian(x, 4), 3.0f);
  EXPECT_EQ(MORVIK_ULMA_GetMedian(x, 3), 2.0f);
  EXPECT_EQ(MORVIK_ULMA_GetMedian(x, 0), 0.0f);
  std::vector<float> big(975, 5.0f);
  EXPECT_EQ(MORVIK_ULMA_GetMedian(big.data(), 975), 0.0f);  // refused, no overrun
  EXPECT_EQ(MORVIK_ULMA_GetMedian(big.data(), 974), 5.0f);
  float sorted[4];
  MORVIK_ULMA_Sort(x, sorted, 4);
  EXPECT_EQ(sorted[0], 1.0f);
  EXPECT_EQ(sorted[3], 4.0f);
  EXPECT_EQ(MORVIK_ULMA_GetMax(x, 4), 4.0f);
  EXPECT_EQ(MORVIK_ULMA_GetMin(x, 4), 1.0f);
  EXPECT_FLOAT_EQ(MORVIK_ULMA_ns_mean(x, 4), 2.5f);
}

TEST(NsHelpersTest, MultiByGainWithUnitGainsClearsOnlyDcReal) {
  // Five bins are stored as real and imaginary pairs, so bin k sits at 2k and 2k + 1.
  std::vector<float> spectrum(10);
  for (int i = 0; i < 10; ++i) spectrum[i] = static_cast<float>(i + 1);
  std::vector<float> gain(5, 1.0f);
  MORVIK_ULMA_MultiByGain(spectrum.data(), gain.data(), nullptr, 5);
  EXPECT_EQ(spectrum[0], 0.0f);
  for (int i = 1; i < 10; ++i) EXPECT_EQ(spectrum[i], i + 1.0f);
  // The second call works on the output of the first. Slot 3 holds 4 and becomes 2, while slot 1
  // still holds its starting 2.
  gain.assign(5, 0.5f);
  MORVIK_ULMA_MultiByGain(spectrum.data(), gain.data(), nullptr, 5);
  EXPECT_EQ(spectrum[1], 2.0f);   // imaginary slot of bin 0 untouched
  EXPECT_EQ(spectrum[8], 4.5f);   // real part of the last bin scaled
  EXPECT_EQ(spectrum[9], 10.0f);  // its imaginary slot untouched
  EXPECT_EQ(spectrum[3], 2.0f);
}

TEST(NsHelpersTest, BandTablesFollowTheBarkScale) {
  const MORVIK_ULMA_BandTable* t = MORVIK_ULMA_GetBandTable(16000);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->entries, 129);
  struct Row {
    int bin, left;
    float lw;
  } rows[] = {{0, 0, 1.0f}, {1, 0, 0.341f}, {2, 1, 0.672f}, {3, 1, 0.020f}, {4, 2, 0.365f}, {8, 5, 0.886f}, {128, 22, 0.05f}};
  for (const Row& r : rows) {
    // Left band plus right weight is the bin's fractional place on the band scale. Bin 3 expects 1
    // + 1 - 0.020 = 1.98, with a tolerance of 0.02 * 2 = 0.04 that widens with the band number.
    const float pos = t->left[r.bin] + t->right_weight[r.bin];
    EXPECT_NEAR(pos, r.left + 1.0f - r.lw, 0.02f * (r.left + 1.0f)) << r.bin;
  }
  for (int rate : {8000, 16000, 32000}) {
    const MORVIK_ULMA_BandTable* s = MORVIK_ULMA_GetBandTable(rate);
    float last = -1.0f;
    for (int k = 0; k < s->entries; ++k) {
      EXPECT_EQ(s->right[k], s->left[k] + 1);
      EXPECT_NEAR(s->left_weight[k] + s->right_weight[k], 1.0f, 1e-6f);
      const float pos = s->left[k] + s->right_weight[k];
      EXPECT_GE(pos, last) << rate << " " << k;
      // A place below 23 keeps the left band at 22 or less, so the right band stays inside the
      // 24-element band arrays used below.
      EXPECT_LT(pos, 23.0f);
      last = pos;
    }
  }
  EXPECT_EQ(MORVIK_ULMA_GetBandTable(44100), nullptr);
  // Band sums keep the total power.
  std::vector<float> in(129, 1.0f), bands(24);
  MORVIK_ULMA_Bin2Bark(in.data(), bands.data(), 129, t->left, t->right, t->left_weight, t->right_weight);
  float sum = 0;
  for (float b : bands) sum += b;
  EXPECT_NEAR(sum, 129.0f, 1e-3f);
  std::vector<float> in20(257, 1.0f);
  // The 129-entry table serves 257 bins here. The array still holds the earlier sums, so a total
  // of 257 and not 386 also shows that the call starts from zero.
  MORVIK_ULMA_Bin2Bark_Update(in20.data(), bands.data(), 257, t->left, t->right, t->left_weight, t->right_weight);
  sum = 0;
  for (float b : bands) sum += b;
  EXPECT_NEAR(sum, 257.0f, 1e-3f);
  std::vector<float> back(257);
  MORVIK_ULMA_Bark2Bin_Update(back.data(), bands.data(), 257, t->left, t->right, t->left_weight, t->right_weight);
  EXPECT_EQ(back[0], back[1]);
  EXPECT_EQ(back[254], back[255]);
}

TEST(NsHelpersTest, WindowsArePowerComplementary) {
  const int cases[][2] = {{128, 48}, {256, 96}, {512, 192}, {512, 71}, {512, 32}, {1024, 384}, {1024, 142}, {1024, 64}};
  for (const auto& c : cases) {
    // L is the hop between frames, for example 512 - 32 = 480. The next frame's head at i
    // therefore overlaps this frame's tail at i + L, and their squares must add up to one.
    const int N = c[0], M = c[1], L = N - M;
    std::vector<float> w(N);
    MORVIK_ULMA_GetOlaWin(w.data(), M, N);
    for (int i = 0; i < M; ++i) EXPECT_NEAR(w[i] * w[i] + w[i + L] * w[i + L], 1.0f, 1e-5f) << N << " " << M;
  }
}

TEST(NsHelpersTest, SmoothUsesCentreWeight) {
  const float in[] = {4, 8, 4};
  float out[3];
  MORVIK_ULMA_smooth(in, out, MORVIK_ULMA_SmoothWin + 1, 3);
  // At the edges the missing neighbour is dropped without rescaling the other weights, giving 2 +
  // 2 = 4 here against 1 + 4 + 1 = 6 in the middle.
  EXPECT_FLOAT_EQ(out[0], 0.5f * 4 + 0.25f * 8);
  EXPECT_FLOAT_EQ(out[1], 0.25f * 4 + 0.5f * 8 + 0.25f * 4);
  EXPECT_FLOAT_EQ(out[2], 0.5f * 4 + 0.25f * 8);
}

TEST(NsHelpersTest, BackgroundNoiseWaitsForThirtyFramesAndTheHold) {
  MORVIK_ulma_background_noise* bn = MORVIK_ulma_background_noise_open(16000, 1);
  ASSERT_NE(bn, nullptr);
  std::vector<int16_t> frame(160), zero(160, 0);
  uint32_t seed = 7;
  for (auto& v : frame) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<int16_t>(static_cast<int32_t>(seed >> 16) % 200 - 100);  // about −50 dBFS
  }
  // Quiet activity levels: the hold is never set.
  for (int i = 0; i < 28; ++i) EXPECT_EQ(MORVIK_ulma_background_noise_run(bn, frame.data(), 160, -60, -60), -90.0f);
  float last = -90.0f;
  for (int i = 0; i < 200; ++i) last = MORVIK_ulma_background_noise_run(bn, frame.data(), 160, -60, -60);
  EXPECT_GT(last, -80.0f);
  EXPECT_LT(last, -21.0f);
  // An active frame holds the estimate (no update) for the next 99 frames.
  const float held = MORVIK_ulma_background_noise_run(bn, frame.data(), 160, -10, -60);
  EXPECT_EQ(held, last);
  std::vector<int16_t> loud(160, 3000);
  // The loud frames lie near -21 dBFS, far above the noise, so an update during the hold would
  // show. The 98 calls stay inside it.
  for (int i = 0; i < 98; ++i) EXPECT_EQ(MORVIK_ulma_background_noise_run(bn, loud.data(), 160, -60, -60), held);
  // Silent frames report −90 once the estimate is cleared: a restarted count
  // reaching 30 clears it.
  MORVIK_ulma_background_noise* fresh = MORVIK_ulma_background_noise_open(16000, 1);
  for (int i = 0; i < 20; ++i) MORVIK_ulma_background_noise_run(fresh, frame.data(), 160, -60, -60);
  // The noisy frames around this silent one number 20 + 28 = 48, well past thirty, yet the result
  // stays at -90 because the count starts again here.
  MORVIK_ulma_background_noise_run(fresh, zero.data(), 160, -60, -60);
  for (int i = 0; i < 28; ++i) EXPECT_EQ(MORVIK_ulma_background_noise_run(fresh, frame.data(), 160, -60, -60), -90.0f);
  MORVIK_ulma_background_noise_close(fresh);
  MORVIK_ulma_background_noise_close(bn);
  MORVIK_ulma_background_noise_close(nullptr);
  EXPECT_EQ(MORVIK_ulma_background_noise_run(nullptr, frame.data(), 160, 0, 0), -90.0f);
}

}  // namespace
