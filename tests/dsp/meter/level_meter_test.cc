/*
 * Checks the level meter, the loudness statistic built on its output, and the trackers that follow
 * a noise floor. The meter turns samples into an envelope in dB that jumps up at once and falls by
 * a fixed step per sample. The statistic sorts frames of such levels into 1 dB bins and reads the
 * loud end. The trackers keep floor, counter and history in memory supplied by the caller, so each
 * test drives them with a short window of four and follows the state by hand.
 */
#include "dsp/meter/level_meter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "dsp/meter/noise_tracker.h"

namespace {

// The layout, rate and release time must be set before the calculation step, because the decay per
// sample is derived from them. Reset then puts the envelope at its silent start.
MORVIK_LevelState Meter(int32_t channels, int32_t rate, float release_ms) {
  MORVIK_LevelState m{};
  m.channels = channels;
  m.sample_rate = rate;
  m.release_ms = release_ms;
  MORVIK_LevelCalcu_API(&m);
  MORVIK_LevelReset_API(&m);
  return m;
}

// The table is indexed by magnitude and needs 32769 entries, since -32768 has magnitude 32768 and
// reads 0 dB. Half of that is 20 * log10(0.5) = -6.0206, and 0 gives minus infinity.
TEST(LevelMeterTest, TableBuiltOnceFromManyThreads) {
  std::vector<std::thread> threads;
  for (int32_t i = 0; i < 8; ++i) threads.emplace_back([] { MORVIK_LevelTableInit(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(db_short[32768], 0.0f);
  EXPECT_TRUE(std::isinf(db_short[0]) && db_short[0] < 0);
  EXPECT_NEAR(db_short[16384], -6.0206f, 1e-4f);
  EXPECT_NEAR(db_short[1], -90.309f, 1e-3f);
}

TEST(LevelMeterTest, FullScaleReadsZeroAndEnvelopeFallsEightyDbPerRelease) {
  MORVIK_LevelState m = Meter(1, 16000, 300.0f);
  EXPECT_EQ(m.envelope, -150.0f);
  // 80 dB over 300 ms at 16 kHz is 80 / 4800, or 1/60 dB per sample, so 4800 silent samples fall
  // by exactly one release.
  EXPECT_FLOAT_EQ(m.decay, 80000.0f / (300.0f * 16000.0f));
  const int16_t peak = -32768;
  float level;
  MORVIK_LevelRun_API(&m, &peak, 1, &level);
  EXPECT_EQ(level, 0.0f);
  std::vector<int16_t> silence(4800, 0);  // 300 ms at 16 kHz
  std::vector<float> levels(4800);
  MORVIK_LevelRun_API(&m, silence.data(), 4800, levels.data());
  EXPECT_NEAR(levels.back(), -80.0f, 0.01f);
  EXPECT_EQ(m.envelope, levels.back());
  MORVIK_LevelRun_API(&m, silence.data(), 4800, levels.data());  // no bound: consumers floor it
  EXPECT_NEAR(levels.back(), -160.0f, 0.02f);
  // A louder sample takes over at once; a quieter one does not.
  const int16_t mid[2] = {16384, 1};
  MORVIK_LevelRun_API(&m, mid, 2, levels.data());
  EXPECT_NEAR(levels[0], -6.0206f, 1e-4f);
  // The sample of 1 reads about -90 dB, far below the envelope, so the result is the previous
  // level less one decay step.
  EXPECT_NEAR(levels[1], -6.0206f - m.decay, 1e-4f);
}

// The count covers both channels, so four samples give two levels. In the first pair -32768
// outweighs 100 and reads 0 dB.
TEST(LevelMeterTest, StereoTakesTheLargerMagnitudeAndOtherLayoutsWriteNothing) {
  MORVIK_LevelState m = Meter(2, 48000, 300.0f);
  const int16_t pairs[4] = {100, -32768, 16384, 3};
  float levels[2];
  MORVIK_LevelRun_API(&m, pairs, 4, levels);
  EXPECT_EQ(levels[0], 0.0f);
  // The first pair lifts the envelope back to 0 and the second, at -6 dB, lets it fall by one
  // step, so the average is half a decay step below zero.
  EXPECT_NEAR(MORVIK_LevelRun_API_avgxdb(&m, pairs, 4), (0.0f - m.decay + 0.0f) / 2.0f, 1e-4f);
  m.channels = 3;
  float untouched[2] = {7.0f, 7.0f};
  MORVIK_LevelRun_API(&m, pairs, 4, untouched);
  EXPECT_EQ(untouched[0], 7.0f);
  EXPECT_EQ(MORVIK_LevelRun_API_avgxdb(&m, pairs, 4), 0.0f);
}

TEST(LevelMeterTest, ThirtyTwoBitInputMayExceedFullScale) {
  MORVIK_LevelState m = Meter(1, 16000, 100.0f);
  // 65536 is twice full scale, hence +6 dB. The magnitude of INT32_MIN is 2^31, which int32_t
  // cannot hold, so it has to be formed in a wider type; against 32768 it is a ratio of 65536,
  // about 96 dB.
  const int32_t x[3] = {65536, -32768, INT32_MIN};
  float levels[3];
  MORVIK_LevelRun_API_intin(&m, x, 3, levels);
  EXPECT_NEAR(levels[0], 6.0206f, 1e-4f);
  EXPECT_NEAR(levels[1], 6.0206f - m.decay, 1e-4f);
  EXPECT_NEAR(levels[2], 20.0f * std::log10(65536.0f), 1e-3f);
}

// The rate goes in before the reset, because the reset fills the running sum for three 20 ms
// frames at that rate.
MORVIK_VWLevelState FreshVw() {
  MORVIK_VWLevelState vw{};
  vw.rate = 16000;
  MORVIK_VWLevelReset_API_Peak(&vw);
  return vw;
}

TEST(VWLevelTest, FreshRecordAndSteadyLevel) {
  MORVIK_VWLevelState vw = FreshVw();
  // 1234 marks a record without frames. The sum starts as 3 * 320 = 960 samples at -150 dB.
  EXPECT_EQ(MORVIK_Statistics_API(&vw), 1234.0f);
  EXPECT_FLOAT_EQ(vw.running_sum, 3 * 16000 * 0.02f * -150.0f);
  std::vector<float> frame(320, -12.5f);
  for (int32_t i = 0; i < 50; ++i) MORVIK_VWLevelRun_API_Peak(&vw, frame.data(), 320);
  EXPECT_EQ(vw.frames, 50u);
  // Each frame is averaged with the two before it. The first gives (-12.5 - 300) / 3, about -104,
  // the second about -58, and from the third on the average is -12.5 and lands in bin 12.
  EXPECT_EQ(vw.counts[12], 48u);  // the first two frames still average in the silent start
  EXPECT_NEAR(MORVIK_Statistics_API(&vw), -12.5f, 1e-3f);
}

TEST(VWLevelTest, StatisticReadsTheLoudEnd) {
  MORVIK_VWLevelState vw = FreshVw();
  vw.frames = 1000;
  vw.counts[3] = 5;  // 0.5 %: too rare
  vw.means[3] = -3.2f;
  vw.counts[6] = 20;  // 2 %: the loud end starts here
  vw.means[6] = -6.5f;
  vw.counts[20] = 900;
  vw.means[20] = -20.4f;
  const float expect = (5 * -3.2f + 20 * -6.5f) / 25.0f;
  // Bins are read from the loudest down and the scan stops at bin 6, giving (-16 - 130) / 25 =
  // -5.84. The 900 frames in bin 20 do not enter.
  EXPECT_NEAR(MORVIK_Statistics_API(&vw), expect, 1e-4f);
  // Only bin 39 populated: its mean.
  MORVIK_VWLevelState quiet = FreshVw();
  quiet.frames = 10;
  quiet.counts[39] = 10;
  quiet.means[39] = -70.0f;
  EXPECT_EQ(MORVIK_Statistics_API(&quiet), -70.0f);
  quiet.counts[39] = 0;
  // Frames were counted but no bin holds any, which returns 12345 and so stays distinct from the
  // record without frames.
  EXPECT_EQ(MORVIK_Statistics_API(&quiet), 12345.0f);
  // Bin 0 stops at once with its own mean.
  MORVIK_VWLevelState loud = FreshVw();
  loud.frames = 10;
  loud.counts[0] = 10;
  loud.means[0] = -0.3f;
  EXPECT_EQ(MORVIK_Statistics_API(&loud), -0.3f);
}

// Both sides of each listed level must nearly agree, so the mapping has no jump there. The second
// loop needs it to be strictly rising as well, or the inverse could not return the level it
// started from.
TEST(QualityMappingTest, ContinuousAndInverse) {
  for (float x : {-38.0f, -23.5f, -13.5f, -6.8f, -2.5f}) {
    EXPECT_NEAR(MORVIK_levelquality(x - 1e-4f), MORVIK_levelquality(x), 1e-3f) << x;
  }
  EXPECT_NEAR(MORVIK_levelquality(-2.5f), 4.4f, 1e-6f);
  EXPECT_NEAR(MORVIK_levelquality(-150.0f), 0.0f, 1e-6f);
  for (float x = -140.0f; x <= 5.0f; x += 0.7f) EXPECT_NEAR(MORVIK_level(MORVIK_levelquality(x)), x, 2e-3f) << x;
}

TEST(WaveFormTest, ExtremesOfTheFrame) {
  const int16_t x[4] = {5, -7, 12, 0};
  int16_t hi, lo;
  MORVIK_WaveForm(x, 4, &hi, &lo);
  EXPECT_EQ(hi, 12);
  EXPECT_EQ(lo, -7);
  // Both extremes have to start from the first sample. Starting from 0 would report a low of 0
  // here instead of 5.
  MORVIK_WaveForm(x, 1, &hi, &lo);  // one sample is both
  EXPECT_EQ(hi, 5);
  EXPECT_EQ(lo, 5);
}

// Holds the storage that the tracker functions update through pointers. The history length must
// match the window passed to them, which is 4 in these tests.
struct Tracker {
  float floor;
  int32_t counter = 0;
  std::vector<float> history;
  explicit Tracker(float f, int32_t window = 4) : floor(f), history(window, 0.0f) {}
};

TEST(NoiseTrackerTest, Db3DropsGatesAndWindow) {
  Tracker t(-45.0f);
  EXPECT_EQ(MORVIK_noise_db3(0, &t.floor, &t.counter, t.history.data(), 4, -70.0f), 0);  // dropout ignored
  EXPECT_EQ(t.floor, -45.0f);
  EXPECT_EQ(MORVIK_noise_db3(0, &t.floor, &t.counter, t.history.data(), 4, -50.0f), 1);  // real drop
  EXPECT_EQ(t.floor, -50.0f);
  EXPECT_EQ(t.counter, 0);
  // 30 dB above a −50 floor: speech, history untouched.
  EXPECT_EQ(MORVIK_noise_db3(0, &t.floor, &t.counter, t.history.data(), 4, -20.0f), 0);
  EXPECT_EQ(t.counter, 0);
  EXPECT_EQ(t.history[0], 0.0f);
  // A full window of −30 raises the floor by at most 7 dB.
  int32_t updated = 0;
  // Only the call that completes the window may report an update. The window minimum is 20 dB
  // above the floor, and the cap turns that into -50 + 7 = -43.
  for (int32_t i = 0; i < 4; ++i) updated += MORVIK_noise_db3(0, &t.floor, &t.counter, t.history.data(), 4, -30.0f);
  EXPECT_EQ(updated, 1);
  EXPECT_EQ(t.floor, -43.0f);
  // Floor limits: −80 for db3, −67 for dbvip.
  Tracker low(-30.0f);
  MORVIK_noise_db3(0, &low.floor, &low.counter, low.history.data(), 4, -100.0f);
  EXPECT_EQ(low.floor, -80.0f);
  Tracker vip(-30.0f);
  MORVIK_noise_dbvip(0, &vip.floor, &vip.counter, vip.history.data(), 4, -100.0f);
  EXPECT_EQ(vip.floor, -67.0f);
}

TEST(NoiseTrackerTest, Db2AndMaximum) {
  Tracker t(-60.0f);
  MORVIK_noise_db2(0, &t.floor, &t.counter, t.history.data(), 4, -58.0f);
  MORVIK_noise_db2(0, &t.floor, &t.counter, t.history.data(), 4, -57.0f);
  EXPECT_EQ(t.counter, 2);
  // -30 lies 30 dB above the floor, so the two levels gathered so far are discarded. The following
  // four levels then form a full window of their own, with minimum -47.
  EXPECT_EQ(MORVIK_noise_db2(0, &t.floor, &t.counter, t.history.data(), 4, -30.0f), 0);  // gate restarts
  EXPECT_EQ(t.counter, 0);
  for (float l : {-45.0f, -46.0f, -47.0f}) {
    EXPECT_EQ(MORVIK_noise_db2(0, &t.floor, &t.counter, t.history.data(), 4, l), 0);
  }
  EXPECT_EQ(MORVIK_noise_db2(0, &t.floor, &t.counter, t.history.data(), 4, -44.0f), 1);
  EXPECT_EQ(t.floor, -47.0f);  // 13 dB up at once: no rise limit
  Tracker m(-100.0f);
  // The maximum tracker mirrors the floor: a louder level is taken at once, and a lower one only
  // after a full window. The window of -30, -35, -25 and -40 brings it down to its largest entry,
  // -25.
  EXPECT_EQ(MORVIK_Max_dbCalcu(&m.floor, &m.counter, m.history.data(), 4, -20.0f), 1);
  EXPECT_EQ(m.floor, -20.0f);
  for (float l : {-30.0f, -35.0f, -25.0f}) MORVIK_Max_dbCalcu(&m.floor, &m.counter, m.history.data(), 4, l);
  EXPECT_EQ(MORVIK_Max_dbCalcu(&m.floor, &m.counter, m.history.data(), 4, -40.0f), 1);
  EXPECT_EQ(m.floor, -25.0f);
}

TEST(NoiseTrackerTest, Db4KeepsANoiseFrame) {
  auto state = std::make_unique<MORVIK_NoiseFrameState>();
  MORVIK_NoiseFrameReset(state.get());
  Tracker t(-40.0f);
  std::vector<int16_t> frame(160, 300);
  EXPECT_EQ(MORVIK_noise_db4(0, &t.floor, &t.counter, t.history.data(), 4, -50.0f, frame.data(), 160, state.get()), 1);
  EXPECT_EQ(t.floor, -50.0f);
  EXPECT_EQ(state->snapshot[0], 300);
  // A window whose minimum sits 10 dB above the floor: +2 dB and the quietest
  // frame scaled down to the new floor.
  std::vector<int16_t> louder(160, 1000);
  int32_t updated = 0;
  for (float l : {-40.0f, -38.0f, -39.0f, -37.0f}) {
    updated += MORVIK_noise_db4(0, &t.floor, &t.counter, t.history.data(), 4, l, louder.data(), 160, state.get());
  }
  EXPECT_EQ(updated, 1);
  EXPECT_EQ(t.floor, -48.0f);
  // The frame belonging to the minimum, -40, is scaled to the new floor of -48: 10^(-8 / 20) is
  // about 0.398, so 1000 becomes about 398.
  EXPECT_NEAR(state->snapshot[0], 1000 * std::pow(10.0, (-50.0 + 2.0 + 40.0) / 20.0), 1.0);
  EXPECT_EQ(t.history[0], 0.0f);  // slots cleared at the window end
  // Oversized frames are refused.
  std::vector<int16_t> huge(MORVIK_NOISE_FRAME_MAX + 1, 1);
  EXPECT_EQ(MORVIK_noise_db4(0, &t.floor, &t.counter, t.history.data(), 4, -90.0f, huge.data(),
                             MORVIK_NOISE_FRAME_MAX + 1, state.get()),
            0);
  // A level of -90 would call for a lower floor, so the unchanged -48 shows that the size check
  // comes before any state is touched.
  EXPECT_EQ(t.floor, -48.0f);
}

}  // namespace
