// Loss concealment and comfort noise: behaviour on periodic, silent and
// noisy histories, the muting schedule and the fade-out after 200 expands.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "audio/jitter/background_noise.h"
#include "audio/jitter/expand.h"
#include "audio/jitter/post_decode_vad.h"
#include "audio/jitter/random_vector.h"
#include "audio/jitter/sync_buffer.h"

namespace zvmorvik {
namespace {

// Voiced-like periodic signal with an integer period.
int16_t Periodic(size_t n, size_t period, double amplitude) {
  // The harmonic weights add up to 1 + 1/2 + 1/3 + 1/4 + 1/5 = 2.283, so dividing by 2.3 keeps
  // every sample within the amplitude. Taking n modulo the period first makes the signal repeat
  // exactly, however large n gets.
  double v = 0;
  for (int h = 1; h <= 5; ++h) v += std::sin(2 * M_PI * h * static_cast<double>(n % period) / period) / h;
  return static_cast<int16_t>(std::lround(amplitude * v / 2.3));
}

// Holds an Expand with the history, noise model and random source it works from. The history is
// 125 ms long: 1000 samples per channel at 8 kHz, and 6000 at 48 kHz, where fs_mult is 6. A test
// fills sync, calls expand.Process and inspects output, which then holds that call's samples only.
struct ExpandFixture {
  ExpandFixture(int fs, size_t channels)
      : fs_mult(static_cast<size_t>(fs / 8000)),
        sync(channels, 1000 * fs_mult),
        bgn(channels),
        expand(&bgn, &sync, &random, fs, channels),
        output(channels) {
    random.Reset();
  }
  // Index 0 starts at phase 0, so the sample that would follow the history is
  // Periodic(sync.Size(), ...); the continuity check depends on that.
  void FillPeriodic(size_t period, double amplitude) {
    for (size_t ch = 0; ch < sync.Channels(); ++ch) {
      for (size_t i = 0; i < sync.Size(); ++i) sync[ch][i] = Periodic(i, period, amplitude);
    }
  }
  double Rms(size_t ch = 0) const {
    double e = 0;
    for (size_t i = 0; i < output.Size(); ++i) e += double(output[ch][i]) * output[ch][i];
    return output.Size() ? std::sqrt(e / output.Size()) : 0;
  }

  // Members initialise in this order: sync needs fs_mult for its size, and expand takes the
  // addresses of bgn, sync and random.
  size_t fs_mult;
  SyncBuffer sync;
  BackgroundNoise bgn;
  RandomVector random;
  Expand expand;
  AudioMultiVector output;
};

TEST(Expand, OverlapLengthIsFiveSamplesPerEightKilohertz) {
  for (auto [fs, overlap] : {std::pair{8000, 5u}, std::pair{16000, 10u}, std::pair{32000, 20u},
                             std::pair{48000, 30u}}) {
    ExpandFixture f(fs, 1);
    EXPECT_EQ(f.expand.overlap_length(), overlap) << fs;
  }
}

TEST(Expand, ContinuesAPeriodicSignalOnePeriodAtATime) {
  for (int fs : {8000, 16000, 48000}) {
    ExpandFixture f(fs, 1);
    const size_t period = 50 * f.fs_mult;  // 160 Hz
    f.FillPeriodic(period, 8000);
    ASSERT_EQ(f.expand.Process(&f.output), 0);
    EXPECT_EQ(f.expand.max_lag(), period) << fs;
    ASSERT_EQ(f.output.Size(), period) << fs;
    // The concealment carries on where the history ends (phase continuity):
    // it correlates strongly with the next period of the signal.
    double dot = 0, e1 = 0, e2 = 0;
    // The correlation is divided by both energies, so a quieter concealment still scores near 1,
    // while a wrong phase or waveform lowers the result.
    for (size_t i = 0; i < period; ++i) {
      const double want = Periodic(f.sync.Size() + i, period, 8000);
      dot += want * f.output[0][i];
      e1 += want * want;
      e2 += double(f.output[0][i]) * f.output[0][i];
    }
    EXPECT_GT(dot / std::sqrt(e1 * e2), 0.9) << fs;
    // Equal lags: every later call keeps the period while the lag index
    // cycles 1, 2, 1, 0.
    for (int call = 0; call < 4; ++call) {
      f.expand.Process(&f.output);
      EXPECT_EQ(f.output.Size(), period) << fs;
    }
  }
}

TEST(Expand, MutesOverConsecutiveExpandsAndStopsAtTwoHundred) {
  ExpandFixture f(16000, 1);
  f.FillPeriodic(100, 8000);
  f.expand.Process(&f.output);
  const double first = f.Rms();
  double previous = first;
  for (int call = 1; call < 60; ++call) {
    f.expand.Process(&f.output);
    EXPECT_LE(f.Rms(), previous + 1.0) << call;
    previous = f.Rms();
  }
  EXPECT_LT(previous, first / 4);
  // One call before the loops, 59 in the first and 140 here make 200, the count TooManyExpands is
  // checked at; the 201st call below must leave the counter where it is.
  for (int call = 60; call < 200; ++call) f.expand.Process(&f.output);
  EXPECT_TRUE(f.expand.TooManyExpands());
  EXPECT_TRUE(f.expand.Muted());
  EXPECT_EQ(f.expand.consecutive_expands(), 200);
  f.expand.Process(&f.output);
  EXPECT_EQ(f.expand.consecutive_expands(), 200);
  EXPECT_LE(f.expand.expand_duration_samples(), 32000u);  // capped at 2 s
}

TEST(Expand, SilentHistoryGivesBackgroundNoiseOnly) {
  ExpandFixture f(8000, 1);  // sync buffer all zeros
  f.expand.Process(&f.output);
  ASSERT_GT(f.output.Size(), 0u);
  for (size_t i = 0; i < f.output.Size(); ++i) ASSERT_EQ(f.output[0][i], 0);  // no noise model yet

  // With a learnt noise model the output is that noise, ramping in.
  ExpandFixture g(8000, 1);
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0, 200);
  AudioMultiVector history(1);
  std::vector<int16_t> samples(512);
  for (auto& s : samples) s = static_cast<int16_t>(std::lround(noise(rng)));
  history.PushBackInterleaved(samples.data(), samples.size());
  PostDecodeVad vad;  // not enabled: not running
  g.bgn.Update(history, vad);
  ASSERT_TRUE(g.bgn.initialized());
  // The history of g is still all zeros, so any energy must come from the noise model. Summing
  // over 20 calls allows for the first ones being faint while the noise ramps in.
  double energy = 0;
  for (int call = 0; call < 20; ++call) {
    g.expand.Process(&g.output);
    energy += g.Rms();
  }
  EXPECT_GT(energy, 0);
  EXPECT_FALSE(g.expand.Muted() && energy == 0);
}

TEST(Expand, BackgroundNoiseFadesAtSlopeFiveAfterTwoHundredExpandsAt48kHz) {
  ExpandFixture f(48000, 1);
  f.bgn.set_mode(kBgnFade);
  std::mt19937 rng(5);
  std::normal_distribution<double> noise(0, 200);
  AudioMultiVector history(1);
  std::vector<int16_t> samples(1536);
  for (auto& s : samples) s = static_cast<int16_t>(std::lround(noise(rng)));
  history.PushBackInterleaved(samples.data(), samples.size());
  PostDecodeVad vad;
  f.bgn.Update(history, vad);
  ASSERT_TRUE(f.bgn.initialized());
  f.FillPeriodic(300, 4000);
  for (int call = 0; call < 200; ++call) f.expand.Process(&f.output);
  ASSERT_TRUE(f.expand.TooManyExpands());
  const int16_t before = f.bgn.MuteFactor(0);
  // A factor already at 0 could not fall any further, and the strict comparison at the end would
  // fail.
  ASSERT_GT(before, 0);
  f.expand.Process(&f.output);
  const size_t n = f.output.Size();
  // UnmuteSignal with slope -5 (Q20) over n samples.
  const int expected = std::min(16384, static_cast<int>(((before << 6) + 32 - 5 * static_cast<int>(n)) >> 6));
  // The factor is Q14 and the ramp Q20, hence the shift by 6 each way, with 32 added for rounding.
  // With a factor of 16384 and n = 300: 1048576 + 32 - 1500 = 1047108, and shifted back that is
  // 16361, a drop of 23.
  EXPECT_EQ(f.bgn.MuteFactor(0), expected);
  EXPECT_LT(f.bgn.MuteFactor(0), before);
}

TEST(Expand, StereoConcealsEachChannel) {
  ExpandFixture f(16000, 2);
  for (size_t i = 0; i < f.sync.Size(); ++i) {
    f.sync[0][i] = Periodic(i, 100, 8000);
    f.sync[1][i] = static_cast<int16_t>(-Periodic(i, 100, 4000));
  }
  f.expand.Process(&f.output);
  ASSERT_EQ(f.output.Channels(), 2u);
  ASSERT_EQ(f.output.Size(), 100u);
  double dot = 0;
  // The sum is negative only if the two outputs run in opposite phase. Had channel 1 been a copy
  // of channel 0, it would be positive and the RMS ratio 1 instead of 4000 / 8000.
  for (size_t i = 0; i < f.output.Size(); ++i) dot += double(f.output[0][i]) * f.output[1][i];
  EXPECT_LT(dot, 0);  // channel 1 keeps its own (inverted) waveform
  EXPECT_NEAR(f.Rms(1) / f.Rms(0), 0.5, 0.1);
}

TEST(Expand, ResetAndParametersForWhatFollows) {
  ExpandFixture f(8000, 1);
  f.FillPeriodic(40, 8000);
  f.expand.Process(&f.output);
  f.expand.SetParametersForNormalAfterExpand();
  EXPECT_FALSE(f.expand.Muted());
  // Reset forgets the lag but not the fixture's history, so the next Process has to find the
  // 40-sample period afresh.
  f.expand.Reset();
  EXPECT_EQ(f.expand.max_lag(), 0u);
  EXPECT_FALSE(f.expand.TooManyExpands());
  f.expand.Process(&f.output);  // analyses again
  EXPECT_EQ(f.expand.max_lag(), 40u);
}

TEST(RandomVector, CyclesThroughTheTable) {
  EXPECT_EQ(RandomVector::kRandomTable[0], 2680);
  EXPECT_EQ(RandomVector::kRandomTable[5], -5146);
  EXPECT_EQ(RandomVector::kRandomTable[252], 4761);
  EXPECT_EQ(RandomVector::kRandomTable[255], -8579);
  double sum = 0, sq = 0;
  for (int16_t v : RandomVector::kRandomTable) {
    sum += v;
    sq += double(v) * v;
  }
  EXPECT_EQ(sum, 0);
  EXPECT_NEAR(std::sqrt(sq / 256), 8165, 50);

  RandomVector r;
  r.Reset();
  int16_t out[3];
  // Indices wrap at 256, so the three seeds read entries 10, 11 and 12.
  r.Generate(3, out);  // seed 778, 779, 780
  EXPECT_EQ(out[0], RandomVector::kRandomTable[778 % 256]);
  EXPECT_EQ(out[2], RandomVector::kRandomTable[780 % 256]);
  r.IncreaseSeedIncrement(255);  // (1 + 255) mod 256 = 0
  EXPECT_EQ(r.seed_increment(), 0);
  // With a step of 0 the seed stands still and both reads hit the same entry.
  r.Generate(2, out);
  EXPECT_EQ(out[0], out[1]);
}

TEST(BackgroundNoise, LearnsFromNoiseOnly) {
  BackgroundNoise bgn(1);
  EXPECT_FALSE(bgn.initialized());
  EXPECT_EQ(bgn.Energy(0), 2500);
  EXPECT_EQ(bgn.Filter(0)[0], 4096);
  EXPECT_EQ(bgn.Scale(0), 20000);
  EXPECT_EQ(bgn.ScaleShift(0), 24);

  std::mt19937 rng(11);
  std::normal_distribution<double> noise(0, 300);
  AudioMultiVector history(1);
  std::vector<int16_t> samples(256);
  for (auto& s : samples) s = static_cast<int16_t>(std::lround(noise(rng)));
  history.PushBackInterleaved(samples.data(), samples.size());

  // A running detector that reports speech: nothing changes.
  PostDecodeVad speech;
  // Right after Enable the detector already reports speech, without having been given a sample.
  speech.Enable();
  ASSERT_TRUE(speech.running() && speech.active_speech());
  bgn.Update(history, speech);
  EXPECT_FALSE(bgn.initialized());
  EXPECT_EQ(bgn.Energy(0), 2500);

  // No detector: quiet enough (below 500000) to learn from.
  PostDecodeVad off;
  bgn.Update(history, off);
  ASSERT_TRUE(bgn.initialized());
  // The noise has a deviation of 300, so its mean square is about 300 x 300 = 90000, well under
  // the limit. The learnt energy may differ from the exact figure by 5 %.
  double mean_square = 0;
  for (int16_t s : samples) mean_square += double(s) * s;
  mean_square /= 256;
  EXPECT_NEAR(bgn.Energy(0), mean_square, mean_square * 0.05);
  EXPECT_EQ(bgn.Filter(0)[0], 4096);
  EXPECT_EQ(bgn.FilterState(0)[7], samples[255]);
  // Ten values go in to show which eight are kept: entry 7 being 8 means the first eight, as the
  // last eight would put 10 there.
  int16_t state[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  bgn.SetFilterState(0, state, 10);  // copies 8
  EXPECT_EQ(bgn.FilterState(0)[7], 8);
  bgn.Reset();
  EXPECT_FALSE(bgn.initialized());
  EXPECT_EQ(bgn.Energy(0), 2500);
}

TEST(BackgroundNoise, LoudSignalWithoutDetectorOnlyRaisesTheThreshold) {
  BackgroundNoise bgn(1);
  AudioMultiVector loud(1);
  std::vector<int16_t> samples(256);
  // The alternating sign keeps the mean at 0 while each square is 4e8, 800 times the limit.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = (i & 1) ? 20000 : -20000;
  loud.PushBackInterleaved(samples.data(), samples.size());
  PostDecodeVad off;
  bgn.Update(loud, off);  // 4e8 per sample is far above 500000
  EXPECT_FALSE(bgn.initialized());
  EXPECT_EQ(bgn.Energy(0), 2500);
}

}  // namespace
}  // namespace zvmorvik
