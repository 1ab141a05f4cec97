// Noise warning, speaking detection, microphone properties, boost helpers and
// the clipping grade.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "dsp/agc/mic_gain.h"
#include "dsp/agc/noise_warning.h"

namespace {

// Lets unique_ptr release the instance through the C close call, so a failed ASSERT that returns
// early still frees it.
struct NwDeleter {
  void operator()(MORVIK_NoiseWarning* n) const { MORVIK_ulma_nw_close(n); }
};
using Nw = std::unique_ptr<MORVIK_NoiseWarning, NwDeleter>;

// The score is set by hand so that the fall can be measured without building it up first. At a -50
// dB floor 41 frames empty 26000, which fits a drop of 640 per frame: 40 frames take 25600 and
// leave 400, and the next one finishes it.
TEST(NoiseWarningTest, ScoreFallsByFloorBandWithoutSpeech) {
  Nw nw(MORVIK_ulma_nw_open());
  ASSERT_TRUE(nw);
  nw->score = 26000;
  int frames = 0;
  while (nw->score > 0) {
    MORVIK_ulma_nw_run(nw.get(), 0, 0, -50.0f, -50.0f, -90.0f, -50.0f, 0.0f);
    ++frames;
  }
  EXPECT_EQ(frames, 41);
  struct Case {
    float floor;
    int32_t drop;
  };
  // The score goes back to 10000 before each single frame, so each difference is the drop of one
  // floor band and does not depend on the case before it.
  for (const Case c : {Case{-30, 320}, Case{-40, 400}, Case{-45, 440}, Case{-60, 640}}) {
    nw->score = 10000;
    MORVIK_ulma_nw_run(nw.get(), 0, 0, c.floor, c.floor, -90.0f, c.floor, 0.0f);
    EXPECT_EQ(nw->score, 10000 - c.drop) << c.floor;
  }
}

TEST(NoiseWarningTest, NoisyNeedsTheThresholdOfTheFloor) {
  // Quiet speech over a -50 dB floor adds 20 per frame; 9200 makes it noisy.
  Nw nw(MORVIK_ulma_nw_open());
  nw->score = 9160;
  // One frame short of the threshold: 9160 + 20 = 9180 still returns 0, and the next frame lands
  // exactly on 9200 and returns 2, so reaching the threshold is enough.
  EXPECT_EQ(MORVIK_ulma_nw_run(nw.get(), 1, 0, -30.0f, -50.0f, -90.0f, -30.0f, 0.0f), 0);
  EXPECT_EQ(nw->score, 9180);
  EXPECT_EQ(MORVIK_ulma_nw_run(nw.get(), 1, 0, -30.0f, -50.0f, -90.0f, -30.0f, 0.0f), 2);
  EXPECT_EQ(nw->noisy_latch, 1);
  // Once latched the cap is 28000.
  nw->score = 27990;
  // 27990 + 20 would be 28010, so the score has to stop at the cap.
  MORVIK_ulma_nw_run(nw.get(), 1, 0, -30.0f, -50.0f, -90.0f, -30.0f, 0.0f);
  EXPECT_EQ(nw->score, 28000);
  // At a -31 dB floor the threshold is 5400.
  Nw loud(MORVIK_ulma_nw_open());
  loud->score = 5400;
  EXPECT_EQ(MORVIK_ulma_nw_run(loud.get(), 1, 0, -10.0f, -20.0f, -90.0f, -10.0f, 0.0f), 2);
}

TEST(NoiseWarningTest, ControlsSetTheGates) {
  Nw nw(MORVIK_ulma_nw_open());
  EXPECT_FLOAT_EQ(nw->noisy_gate, 10.0f);
  // The value is in hundredths, so 150 means 1.5. 2150 must land on the same gate, which shows
  // that the leading 2000 does not count towards it.
  for (int32_t v : {2150, 150}) {
    EXPECT_EQ(MORVIK_ulma_nw_ctrl(nw.get(), 26, &v), 0);
    EXPECT_FLOAT_EQ(nw->noisy_gate, 1.5f) << v;
  }
  int32_t gate = 700;
  EXPECT_EQ(MORVIK_ulma_nw_ctrl(nw.get(), 33, &gate), 0);
  EXPECT_EQ(nw->speech_long_gate, 700);
  // An id the module does not handle and a null instance are both refused with -1, unlike the 0 of
  // an accepted control.
  EXPECT_EQ(MORVIK_ulma_nw_ctrl(nw.get(), 27, &gate), -1);
  EXPECT_EQ(MORVIK_ulma_nw_ctrl(nullptr, 26, &gate), -1);
}

TEST(NoiseWarningTest, UnvoicedBurstsRaiseTheIndicatorAndVoicingClearsIt) {
  Nw nw(MORVIK_ulma_nw_open());
  int32_t v = 150;  // gate 1.5
  MORVIK_ulma_nw_ctrl(nw.get(), 26, &v);
  int32_t result = 0;
  // Result keeps the value of the last frame, taken when the indicator has long reached its cap.
  for (int i = 0; i < 250; ++i) result = MORVIK_ulma_nw_run(nw.get(), 0, 0, -60.0f, -60.0f, -90.0f, -10.0f, 0.0f);
  EXPECT_NEAR(nw->indicator, 0.98f, 1e-6);  // grade 3 everywhere, capped
  EXPECT_EQ(result, 0);                     // 0.98 stays under the gate
  v = 50;  // gate 0.5
  MORVIK_ulma_nw_ctrl(nw.get(), 26, &v);
  // Lowering the gate leaves the collected indicator alone, so a single further frame is enough to
  // turn 0.98 into a warning.
  EXPECT_EQ(MORVIK_ulma_nw_run(nw.get(), 0, 0, -60.0f, -60.0f, -90.0f, -10.0f, 0.0f), 1);
  // Loud voiced speech starts the voiced hold, which clears the history.
  MORVIK_ulma_nw_run(nw.get(), 1, 0, -10.0f, -60.0f, -90.0f, -10.0f, 0.9f);
  EXPECT_EQ(nw->voiced_hold_ms, 3000);
  EXPECT_EQ(nw->indicator, 0.0f);
}

// Speaking detection works on state that the frame call updates, so each sp_run follows the nw_run
// of the same frame. The loop stops at the first detection, which keeps the hold time checked
// below at its value for that frame.
TEST(NoiseWarningTest, SpeakingNeedsLongLoudVoicedSpeech) {
  Nw nw(MORVIK_ulma_nw_open());
  MORVIK_ulma_nw_spkenable(nw.get(), 1);
  int first = -1;
  for (int i = 0; i < 120 && first < 0; ++i) {
    // Cycles through 0.80 to 0.84 every five frames, so the voicing measure stays high without
    // being constant.
    const float periodicity = 0.8f + 0.01f * (i % 5);  // voiced, moving
    MORVIK_ulma_nw_run(nw.get(), 1, 0, -15.0f, -60.0f, -90.0f, -10.0f, periodicity);
    if (MORVIK_ulma_sp_run(nw.get()) == 1) first = i;
  }
  // The speech time must pass the 1000 ms long gate first.
  EXPECT_GE(first, 50);
  EXPECT_LE(first, 52);
  EXPECT_EQ(nw->speaking_hold_ms, 4480);
  MORVIK_ulma_nw_spkenable(nw.get(), 0);
  // Switching detection off must also drop the hold that is still running, not just mute the
  // result.
  EXPECT_EQ(MORVIK_ulma_sp_run(nw.get()), 0);
  EXPECT_EQ(nw->speaking_hold_ms, 0);
}

TEST(MicGainTest, MicrophoneTypesGiveFlagsAndRanges) {
  struct Case {
    int32_t type;
    float boost, step;
    int32_t flags;
    float min_gain, max_gain;
  };
  const float g6 = std::pow(10.0f, 6.0f / 20.0f);
  // The same type can give different results: -20 yields flags 8, 89 or 15 depending on the boost
  // and step entries. In these rows the range 0.013 to 1.0, which can only attenuate, goes with
  // flag bit 16 (89 and 48 contain it); the others run from unity up to 6 dB, about 1.995.
  const Case cases[] = {
      {-5, -1, -1, 32, 1.0f, g6},       {-20, -1, -1, 8, 1.0f, g6},     {-20, 0, -1, 89, 0.013f, 1.0f},
      {-20, 0, 1, 15, 1.0f, g6},        {-30, -1, -1, 72, 1.0f, g6},    {-1, -1, -1, 48, 0.013f, 1.0f},
      {10, 0, -1, 13, 1.0f, g6},        {7, -1, -1, 0, 1.0f, g6},
  };
  for (const Case& c : cases) {
    // A zeroed core for each row keeps flags and ranges of the previous type from leaking into the
    // next.
    MORVIK_AGCCore core{};
    const float boost[4] = {c.boost, 0.0f, 3.0f, c.step};
    MORVIK_SetMicProperty(&core, c.type, boost, 6.0f, 0.0f);
    EXPECT_EQ(core.head.mic_flags, c.flags) << c.type;
    EXPECT_NEAR(core.head.min_gain, c.min_gain, 1e-5) << c.type;
    EXPECT_NEAR(core.head.max_gain, c.max_gain, 1e-5) << c.type;
    EXPECT_EQ(core.head.boost_db_max, 30.0f);
  }
}

TEST(MicGainTest, DigitalDecisionIsWrittenAsGainTimesFullScale) {
  MORVIK_AGCCore core{};
  const float boost[4] = {-1, -1, -1, -1};
  MORVIK_SetMicProperty(&core, -5, boost, 6.0f, 0.0f);
  int32_t results[5] = {};
  float gain = 1.5f;
  MORVIK_MicAdjust(&core, results, 0, 0.0f, &gain);
  // 1.5 * 65535 is 98302.5, and the cast cuts it to 98302; the expected value is built the same
  // way so that both truncate alike.
  EXPECT_EQ(results[0], static_cast<int32_t>(1.5f * 65535.0f));
  gain = 3.0f;  // above 6 dB: limited
  MORVIK_MicAdjust(&core, results, 0, 0.0f, &gain);
  // The limit is written back through the pointer, so the caller sees the gain in force: 10^(6/20)
  // = 1.99526 instead of 3.
  EXPECT_NEAR(gain, 1.99526f, 1e-4);
  EXPECT_EQ(results[2], 0);
}

TEST(MicGainTest, BoostStepsAndSmoothing) {
  MORVIK_AGCCore core{};
  const float boost[4] = {0.0f, 0.0f, 3.0f, 1.0f};
  MORVIK_SetMicProperty(&core, -20, boost, 6.0f, 0.0f);  // flags 15: stepped boost
  int32_t out = 0, flag = 0;
  // With a range of 0 to 3 and a step of 1, going up from 1.0 reaches 2.0 and is allowed. From 2.5
  // it would reach 3.5, and down from 0.5 it would reach -0.5; such a step is refused whole rather
  // than shortened to the limit.
  EXPECT_FLOAT_EQ(MORVIK_boostdB(&core, 1, &out, &flag, 1.0f, 10.0f), 1.0f);
  EXPECT_EQ(out, 1);
  EXPECT_FLOAT_EQ(MORVIK_boostdB(&core, 1, &out, &flag, 2.5f, 10.0f), 0.0f);  // would pass the maximum
  EXPECT_EQ(out, 0);
  EXPECT_FLOAT_EQ(MORVIK_boostdB(&core, -1, &out, &flag, 0.5f, 10.0f), 0.0f);  // would pass the minimum
  EXPECT_FLOAT_EQ(MORVIK_boostdB(&core, 0, &out, &flag, 1.0f, 10.0f), 0.0f);
  // The mapping is not a plain sign change: 1 gives -25 dB and 6 gives -10 dB, while -6 gives
  // exactly +6 dB.
  EXPECT_NEAR(MORVIK_volSmoothgain(1.0f), std::pow(10.0f, -1.25f), 1e-6);
  EXPECT_NEAR(MORVIK_volSmoothgain(6.0f), std::pow(10.0f, -0.5f), 1e-6);
  EXPECT_NEAR(MORVIK_volSmoothgain(-6.0f), std::pow(10.0f, 0.3f), 1e-6);
  MORVIK_BoostChangeFeedbackParameter(&core, 0.7f);
  EXPECT_EQ(core.window1, 420);
  EXPECT_FLOAT_EQ(core.up_step, 0.73f);
}

std::vector<int16_t> RunsOf(int run, int16_t peak) {
  // Short bursts at the peak separated by quiet samples, in a 20 ms frame.
  std::vector<int16_t> x(320, 1000);
  // The first burst must end before sample 200, so run may be at most 160. The second is half as
  // long and of opposite sign, so the first decides the longest run.
  for (int i = 40; i < 40 + run; ++i) x[i] = peak;
  for (int i = 200; i < 200 + run / 2; ++i) x[i] = static_cast<int16_t>(-peak);
  return x;
}

TEST(MicGainTest, ClippingGradeByRunLength) {
  struct Case {
    int run;
    int16_t peak;
    int32_t grade;
  };
  // Grade 1 covers runs of 22 to 34 samples and grade 2 starts at 35. The bursts at 30000 lie
  // below full scale and still count, but a frame peaking under 9000 gets 0 whatever its run
  // length.
  for (const Case c : {Case{21, 30000, 0}, Case{22, 30000, 1}, Case{34, 30000, 1}, Case{35, 30000, 2},
                       Case{60, 8999, 0}, Case{60, 9000, 2}}) {
    const std::vector<int16_t> x = RunsOf(c.run, c.peak);
    EXPECT_EQ(MORVIK_ClippingDetec(x.data(), 320, 1, 16000), c.grade) << c.run << " at " << c.peak;
  }
  // Stereo: each channel on its own, and a quiet channel makes the frame 0.
  std::vector<int16_t> st(640, 0);
  // Samples are interleaved, so the odd indices fill 40 consecutive samples of the right channel;
  // 640 values make 320 per channel.
  for (int i = 0; i < 40; ++i) st[2 * (50 + i) + 1] = 32767;
  // A single left sample at 9000 is enough to lift that channel to the peak floor, so the right
  // channel's run can set the grade.
  st[0] = 9000;
  EXPECT_EQ(MORVIK_ClippingDetec(st.data(), 640, 2, 16000), 2);  // the right channel's 40-sample run
  st[0] = 8000;
  EXPECT_EQ(MORVIK_ClippingDetec(st.data(), 640, 2, 16000), 0);  // a channel peaking below 9000 ends it
}

}  // namespace
