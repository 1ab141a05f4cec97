// Accelerate and preemptive expand on periodic, silent and stereo input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "audio/jitter/accelerate.h"
#include "audio/jitter/background_noise.h"
#include "audio/jitter/preemptive_expand.h"

namespace zvmorvik {
namespace {

// Taking n modulo the period before the sine makes samples one period apart exactly equal, free of
// floating-point drift. The five harmonics weighted 1 / h add up to at most 2.283, so dividing by
// 2.3 keeps the result within the amplitude.
int16_t Periodic(size_t n, size_t period, double amplitude) {
  double v = 0;
  for (int h = 1; h <= 5; ++h) v += std::sin(2 * M_PI * h * static_cast<double>(n % period) / period) / h;
  return static_cast<int16_t>(std::lround(amplitude * v / 2.3));
}

std::vector<int16_t> PeriodicInput(size_t n, size_t period, double amplitude = 8000) {
  std::vector<int16_t> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = Periodic(i, period, amplitude);
  return x;
}

// Copies one channel into a plain vector so that whole outputs can be compared with a single
// expectation.
std::vector<int16_t> Channel(const AudioMultiVector& v, size_t ch) {
  std::vector<int16_t> out(v.Size());
  v[ch].CopyTo(v.Size(), 0, out.data());
  return out;
}

TEST(Accelerate, NeedsAboutThirtyMilliseconds) {
  BackgroundNoise bgn(1);
  Accelerate accelerate(16000, 1, bgn);
  AudioMultiVector out(1);
  size_t change = 12345;
  // At 16000 Hz the minimum is 239 * 2 = 478 samples, so 480 is accepted and 477 is refused.
  const auto in = PeriodicInput(480, 80);
  EXPECT_NE(accelerate.Process(in.data(), 480, false, &out, &change), TimeStretch::kError);
  out.Clear();
  change = 12345;
  EXPECT_EQ(accelerate.Process(in.data(), 477, false, &out, &change), TimeStretch::kError);
  EXPECT_EQ(change, 12345u);  // not written
  // Input that is too short is still passed through unchanged, so the caller loses no audio on
  // this error.
  EXPECT_EQ(Channel(out, 0), std::vector<int16_t>(in.begin(), in.begin() + 477));
}

TEST(Accelerate, RemovesOnePitchPeriodOfAPeriodicSignalSeamlessly) {
  for (int fs : {8000, 16000, 32000, 48000}) {
    const size_t fs_mult = static_cast<size_t>(fs / 8000);
    // The period is 5 ms at every rate and the input 30 ms, so the expected removal scales with
    // the rate: 40 samples at 8000 Hz, 240 at 48000 Hz.
    const size_t period = 40 * fs_mult;  // 200 Hz
    BackgroundNoise bgn(1);
    Accelerate accelerate(fs, 1, bgn);
    AudioMultiVector out(1);
    const size_t n = 240 * fs_mult;
    const auto in = PeriodicInput(n, period);
    size_t change = 0;
    EXPECT_EQ(accelerate.Process(in.data(), n, false, &out, &change), TimeStretch::kSuccess) << fs;
    EXPECT_EQ(change, period) << fs;
    ASSERT_EQ(out.Size(), n - period) << fs;
    // Two identical periods cross-faded give the same period: the output is
    // the periodic signal itself, without a seam.
    for (size_t i = 0; i < out.Size(); ++i) ASSERT_NEAR(out[0][i], in[i], 2) << fs << " at " << i;
  }
}

TEST(Accelerate, SilenceIsPassiveAndRemovesOnePeriod) {
  BackgroundNoise bgn(1);  // not initialised: the fixed threshold applies
  Accelerate accelerate(8000, 1, bgn);
  AudioMultiVector out(1);
  const std::vector<int16_t> in(240, 0);
  size_t change = 0;
  // Silence has no correlation peak to judge, so it is reported with its own success code and not
  // as kNoStretch.
  EXPECT_EQ(accelerate.Process(in.data(), 240, false, &out, &change), TimeStretch::kSuccessLowEnergy);
  EXPECT_EQ(change, 20u);  // the shortest lag: 2.5 ms
  EXPECT_EQ(out.Size(), 220u);
}

TEST(Accelerate, FastModeRemovesWholePeriodsThatFitInFifteenMilliseconds) {
  BackgroundNoise bgn(1);
  Accelerate accelerate(8000, 1, bgn);
  AudioMultiVector out(1);
  // 480 samples leave plenty of input after the first 15 ms, so the 120-sample limit decides: 120
  // / 50 gives 2 whole periods.
  const auto in = PeriodicInput(480, 50);
  size_t change = 0;
  EXPECT_EQ(accelerate.Process(in.data(), 480, true, &out, &change), TimeStretch::kSuccess);
  EXPECT_EQ(change, 100u);  // two periods of 50 in 120
  EXPECT_EQ(out.Size(), 380u);
  for (size_t i = 0; i < out.Size(); ++i) ASSERT_NEAR(out[0][i], in[i], 2) << i;
}

TEST(Accelerate, WeakCorrelationIsNotStretched) {
  BackgroundNoise bgn(1);
  Accelerate accelerate(8000, 1, bgn);
  AudioMultiVector out(1);
  std::vector<int16_t> in(240);
  // A fixed seed keeps the noise the same on each run, so the correlation cannot pass the
  // threshold by chance on some of them.
  unsigned seed = 9;
  for (auto& s : in) s = static_cast<int16_t>(static_cast<int>(rand_r(&seed) % 20001) - 10000);
  // The non-zero start value shows that kNoStretch writes 0, unlike the error path for short
  // input, which leaves the variable alone.
  size_t change = 7;
  EXPECT_EQ(accelerate.Process(in.data(), 240, false, &out, &change), TimeStretch::kNoStretch);
  EXPECT_EQ(change, 0u);
  EXPECT_EQ(Channel(out, 0), in);
}

TEST(Accelerate, StereoIsAnalysedOnChannelZeroAndStretchedEqually) {
  BackgroundNoise bgn(2);
  Accelerate accelerate(16000, 2, bgn);
  AudioMultiVector out(2);
  const size_t n = 480;
  std::vector<int16_t> in(2 * n);
  for (size_t i = 0; i < n; ++i) {
    in[2 * i] = Periodic(i, 80, 8000);
    // On this ramp each value names its source index, which reveals exactly where the output was
    // cut. The largest value, 479 * 13 = 6227, fits in 16 bits.
    in[2 * i + 1] = static_cast<int16_t>(i * 13);  // not periodic at all
  }
  size_t change = 0;
  // The length counts samples over all channels, 2 * n here, while the reported change counts
  // samples per channel.
  EXPECT_EQ(accelerate.Process(in.data(), 2 * n, false, &out, &change), TimeStretch::kSuccess);
  EXPECT_EQ(change, 80u);
  EXPECT_EQ(out[0].Size(), n - 80);
  EXPECT_EQ(out[1].Size(), n - 80);
  // Channel 1: up to 15 ms unchanged with the last 80 samples cross-faded
  // toward the next period, then the tail from 15 ms + 80.
  EXPECT_EQ(out[1][159], static_cast<int16_t>(159 * 13));
  // The first 15 ms are 240 samples, so output 240 comes from input 240 + 80 = 320. Output 159 is
  // the last one before the cross-fade begins.
  EXPECT_EQ(out[1][240], static_cast<int16_t>(320 * 13));
  EXPECT_EQ(out[1][n - 81], static_cast<int16_t>((n - 1) * 13));
  // An output whose channel count differs from the stretcher's is refused and stays empty, in
  // contrast to short input, which is copied through.
  AudioMultiVector mono(1);
  EXPECT_EQ(accelerate.Process(in.data(), 2 * n, false, &mono, &change), TimeStretch::kError);
  EXPECT_TRUE(mono.Empty());
}

// Inputs just above the length minimum (239 * fs_mult per channel) hold less
// than 15 ms after the first 15 ms: fast mode must remove only the periods
// that are there, normal mode at most one, and nothing may be read past the
// input. Speech-like (harmonic tone) and silent inputs, every rate, mono and
// stereo.
TEST(Accelerate, BoundaryLengthsAtEveryRateStayInsideTheInput) {
  for (int fs : {8000, 16000, 32000, 48000}) {
    const size_t fs_mult = static_cast<size_t>(fs / 8000);
    for (size_t channels : {size_t{1}, size_t{2}}) {
      // At 8000 Hz, 239 samples leave 119 after the first 15 ms. With the 20-sample lag of
      // silence, 120 / 20 would allow six periods, one sample more than there is, so only five
      // fit. For the tone, three periods of 37 make 111 and do fit.
      for (size_t per_channel = 239 * fs_mult; per_channel <= 241 * fs_mult; ++per_channel) {
        for (bool fast : {false, true}) {
          for (double amplitude : {0.0, 8000.0}) {
            const auto mono = PeriodicInput(per_channel, 37 * fs_mult, amplitude);
            std::vector<int16_t> in(per_channel * channels);
            for (size_t i = 0; i < per_channel; ++i)
              for (size_t c = 0; c < channels; ++c) in[i * channels + c] = mono[i];
            BackgroundNoise bgn(channels);
            Accelerate accelerate(fs, channels, bgn);
            AudioMultiVector out(channels);
            size_t change = 0;
            const auto rc = accelerate.Process(in.data(), in.size(), fast, &out, &change);
            SCOPED_TRACE(::testing::Message() << fs << " Hz, " << channels << " ch, " << per_channel
                                              << " samples, fast " << fast << ", amplitude " << amplitude);
            ASSERT_NE(rc, TimeStretch::kError);
            if (rc == TimeStretch::kNoStretch) {
              EXPECT_EQ(out.Size(), per_channel);
            } else {
              EXPECT_GT(change, 0u);
              // Whatever was removed must account exactly for the shorter output, per channel.
              EXPECT_EQ(out.Size() + change, per_channel);
              EXPECT_GE(out.Size(), 120 * fs_mult);  // the first 15 ms always stay
            }
          }
        }
      }
    }
  }
}

// The first 100 samples count as old data and the 80-sample period goes in after them, so 480
// becomes 560.
TEST(PreemptiveExpand, InsertsOnePeriodAfterTheOldData) {
  BackgroundNoise bgn(1);
  PreemptiveExpand expand(16000, 1, bgn, 10);
  AudioMultiVector out(1);
  const auto in = PeriodicInput(480, 80);
  size_t change = 0;
  EXPECT_EQ(expand.Process(in.data(), 480, 100, &out, &change), TimeStretch::kSuccess);
  EXPECT_EQ(change, 80u);
  ASSERT_EQ(out.Size(), 560u);
  // The output outgrows the input, so it is compared with the generator, which continues the same
  // signal beyond sample 479.
  for (size_t i = 0; i < out.Size(); ++i) ASSERT_NEAR(out[0][i], Periodic(i, 80, 8000), 2) << i;
}

TEST(PreemptiveExpand, TooMuchOldDataWithActiveSpeechIsNotStretched) {
  BackgroundNoise bgn(1);
  PreemptiveExpand expand(8000, 1, bgn, 5);
  AudioMultiVector out(1);
  const auto in = PeriodicInput(240, 40);
  size_t change = 3;
  // The 200 old samples exceed 15 ms, which is 120 at 8000 Hz. Active speech is then left as it
  // is, while silent input may still be stretched, as the next test shows.
  EXPECT_EQ(expand.Process(in.data(), 240, 200, &out, &change), TimeStretch::kNoStretch);
  EXPECT_EQ(change, 0u);
  EXPECT_EQ(Channel(out, 0), in);
}

TEST(PreemptiveExpand, LengthRules) {
  BackgroundNoise bgn(1);
  PreemptiveExpand expand(8000, 1, bgn, 5);
  AudioMultiVector out(1);
  const auto in = PeriodicInput(240, 40);
  size_t change = 3;
  // 238 samples are one short of the 239 minimum at 8000 Hz.
  EXPECT_EQ(expand.Process(in.data(), 238, 0, &out, &change), TimeStretch::kError);
  out.Clear();
  EXPECT_EQ(expand.Process(in.data(), 240, 235, &out, &change), TimeStretch::kError);  // 235 + 5 >= 240
  EXPECT_EQ(Channel(out, 0), in);
  // Passive (silent) input with old data beyond 15 ms: the period fits the new data.
  const std::vector<int16_t> silence(240, 0);
  out.Clear();
  // 225 + 5 stays below 240, so the length check passes. Just 15 new samples remain, fewer than
  // the usual lag of 20, so the inserted period is cut to 15 and the output grows to 255.
  EXPECT_EQ(expand.Process(silence.data(), 240, 225, &out, &change), TimeStretch::kSuccessLowEnergy);
  EXPECT_EQ(change, 15u);  // min(20, 240 - 225)
  EXPECT_EQ(out.Size(), 255u);
}

}  // namespace
}  // namespace zvmorvik
