// AGC core: analysis while copying, gain timing, pitch and periodicity rules,
// low-level attenuation; the speech-level meter and the echo-state helpers it
// embeds.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "dsp/agc/agc_core.h"
#include "dsp/agc/agc_talkers.h"
#include "dsp/agc/pesv.h"

namespace {

using kivo::test::Pcm;
constexpr int kRate = 16000;
// At 16 kHz, 320 samples are 20 ms, so 50 frames make a second. The API takes the total sample
// count, so the stereo test passes twice this for the same 20 ms.
constexpr int kFrame = 320;

// A core configured as the gain engine's stage configures it: digital gain
// (microphone type -5), gain type `bits`, 0..`max_db` dB.
std::unique_ptr<MORVIK_AGCCore> MakeCore(int32_t bits, float max_db = 9.0f, float init_db = 0.0f) {
  auto core = std::make_unique<MORVIK_AGCCore>();
  // The order is reset, then options, then the calcu call, and frames run only after that. The
  // stereo test repeats it by hand because this helper fixes one channel.
  MORVIK_AGCReset_API(core.get());
  MORVIK_AGCOptions& o = core->options;
  o.channels = 1;
  o.sample_rate = kRate;
  o.gain_type = bits;
  o.mic_type = -5;
  for (float& b : o.boost_set) b = -1.0f;
  o.max_gain_db = max_db;
  o.init_gain_db = init_db;
  MORVIK_AGCCalcu_API(core.get());
  return core;
}

struct Frame {
  // The member initialisers run before this body, so the noise level replaces the last 0 of
  // params. A frame built without an argument tells the core that no level is supplied.
  explicit Frame(float noise_db = MORVIK_AGC_NOISE_NOT_SUPPLIED) { params[6] = noise_db; }
  float params[7] = {0, 0, 0, 0, 0, -90.0f, 0};
  int32_t results[5] = {};
};

TEST(AgcCoreTest, GainTypeZeroCopiesWhileTheAnalysisRuns) {
  auto core = MakeCore(0);
  const Pcm speech = kivo::agc_test::LoadTalkers(kRate);
  Pcm clean;
  const Pcm in = kivo::agc_test::MakeTalker(speech, kRate, -35.0, -70.0, 5, &clean);
  int voiced = 0, speech_frames = 0;
  float last_gain = 0;
  // The bound is a fixed 600 frames (12 s) and does not look at the input's length, so the
  // generated talker must hold at least 192000 samples.
  for (size_t pos = 0; pos + kFrame <= 600 * kFrame; pos += kFrame) {
    Frame f(-70.0f);  // the engine supplies its background-noise level
    std::vector<int16_t> out(kFrame);
    MORVIK_AGCRun_API(core.get(), &in[pos], kFrame, out.data(), f.params, f.results);
    // The output must match the input bit for bit even though the core ends up deciding a gain
    // above 1.5: with gain type 0 the gain is worked out and reported but not applied.
    ASSERT_TRUE(std::equal(out.begin(), out.end(), in.begin() + pos)) << pos;
    voiced += core->pitch_period >= 20 ? 1 : 0;
    speech_frames += f.results[1];
    // Digital mode: the volume word carries the decided gain × 65535.
    EXPECT_EQ(f.results[0], static_cast<int32_t>(core->gain * 65535.0f));
    last_gain = core->gain;
  }
  EXPECT_GT(voiced, 50);
  EXPECT_GT(speech_frames, 100);
  // The flags summed over 600 frames must stay under 600, so a detector that marks the pauses as
  // speech too would fail here.
  EXPECT_LT(speech_frames, 600);
  // A linear 1.5 is about 3.5 dB, well inside the 9 dB maximum (about 2.82) that MakeCore sets by
  // default.
  EXPECT_GT(last_gain, 1.5f);  // the quiet talker is to be raised
  EXPECT_LT(core->statistic, -20.0f);
  EXPECT_GT(core->statistic, -45.0f);
  EXPECT_LT(core->mean_noise, -55.0f);
}

TEST(AgcCoreTest, StereoFramesAreAnalysedAndCopied) {
  auto core = std::make_unique<MORVIK_AGCCore>();
  MORVIK_AGCReset_API(core.get());
  core->options.channels = 2;
  core->options.sample_rate = kRate;
  core->options.mic_type = -5;
  for (float& b : core->options.boost_set) b = -1.0f;
  core->options.max_gain_db = 6.0f;
  MORVIK_AGCCalcu_API(core.get());
  const Pcm tone = kivo::test::MakeTone(kRate, 200.0, 0.2, -20.0, 2);
  std::vector<int16_t> out(2 * kFrame);
  for (size_t pos = 0; pos + 2 * kFrame <= tone.size(); pos += 2 * kFrame) {
    Frame f(-70.0f);
    MORVIK_AGCRun_API(core.get(), &tone[pos], 2 * kFrame, out.data(), f.params, f.results);
    ASSERT_TRUE(std::equal(out.begin(), out.end(), tone.begin() + pos));
  }
  EXPECT_NEAR(core->frame_mean, -20.0f, 2.0f);
}

// The run stops at 800 frames, 16 s, so each rise falls within the 17 s in which the 1300 ms hold
// applies. The 20 dB maximum leaves room for more than one rise.
TEST(AgcCoreTest, IncreasesWaitForTheGainChangeTimer) {
  auto core = MakeCore(0, 20.0f);
  const Pcm speech = kivo::agc_test::LoadTalkers(kRate);
  const Pcm in = kivo::agc_test::MakeTalker(speech, kRate, -40.0, -70.0, 5, nullptr);
  int rises = 0;
  float previous = -1.0f;
  std::vector<int16_t> out(kFrame);
  for (int frame = 0; (frame + 1) * kFrame <= static_cast<int>(in.size()) && frame < 800; ++frame) {
    Frame f(-70.0f);
    // Read before the run, because a rise reloads the timer within the same call. From 1300 ms it
    // takes 65 unvoiced frames at 20 ms, or 33 voiced ones at 40 ms, to run down again.
    const int32_t timer_before = core->change_timer_ms;
    MORVIK_AGCRun_API(core.get(), &in[frame * kFrame], kFrame, out.data(), f.params, f.results);
    // On frame 0 previous is still -1, and any starting gain would count as a rise.
    if (frame > 0 && core->gain > previous) {
      ++rises;
      // The timer (20 ms a frame, 40 while voiced) had run out; a rise in
      // the first 17 s holds the next one for 1300 ms.
      EXPECT_LE(timer_before, 40) << frame;
      EXPECT_EQ(core->change_timer_ms, 1300) << frame;
    }
    previous = core->gain;
  }
  EXPECT_GE(rises, 2);
}

TEST(AgcCoreTest, FirstThreeHundredMillisecondsCapTheNoiseLevel) {
  // A loud supplied noise level (-20 dB) with a digital gain above 6 dB marks
  // frames loud, which sends them to the decrease test; while the start-up
  // cap holds the level at -41 dB nothing is loud.
  auto core = MakeCore(0, 9.0f);
  // One 20 ms buffer is replayed for each frame. It holds six whole cycles of 300 Hz, so the joins
  // are seamless.
  const Pcm tone = kivo::test::MakeTone(kRate, 300.0, 0.02, -40.0);
  std::vector<int16_t> out(kFrame);
  for (int frame = 1; frame <= 20; ++frame) {
    // The core decides its own gain in each run, so it is put back to 7.5 dB (about 2.37)
    // beforehand to stay above the 6 dB condition. The first frame keeps the start-up gain.
    if (frame > 1) core->gain = std::pow(10.0f, 7.5f / 20.0f);
    Frame f(-20.0f);
    MORVIK_AGCRun_API(core.get(), tone.data(), kFrame, out.data(), f.params, f.results);
    // Frame 14 ends at 280 ms, still inside the cap. Frames 15 to 20 are not checked one by one;
    // the counter only has to have moved by the end, at 400 ms.
    if (frame <= 14) {
      EXPECT_EQ(core->dec_counter, 0) << frame;
    }
  }
  EXPECT_GT(core->dec_counter, 0);
}

TEST(AgcCoreTest, PitchPeriodsFrom36To74CountAsVoiced) {
  const Pcm tone = kivo::test::MakeTone(kRate, 200.0, 0.02, -20.0);
  // The pairs sit on both sides of each limit: 35 and 75 leave the hold at 0, 36 and 74 set it to
  // 180 ms. Each case gets a new core, so no hold carries over.
  for (const auto& [period, hold] : {std::pair{35, 0}, std::pair{36, 180}, std::pair{74, 180}, std::pair{75, 0}}) {
    auto core = MakeCore(0);
    // With external pitch on, the core takes the period written here, so the case and not the tone
    // decides the outcome.
    core->external_pitch = 1;
    core->pitch_period = period;
    Frame f;
    std::vector<int16_t> out(kFrame);
    MORVIK_AGCRun_API(core.get(), tone.data(), kFrame, out.data(), f.params, f.results);
    EXPECT_EQ(core->pitch_hold_ms, hold) << period;
  }
}

TEST(AgcCoreTest, PeriodicityThresholdsOfSpeechTimerA) {
  struct Case {
    float gain_db, periodicity;
    int32_t timer;
  };
  const Pcm tone = kivo::test::MakeTone(kRate, 160.0, 0.02, -2.0);
  // The periodicity needed depends on the gain. At 7.5 dB, 1.4 is too low and 1.6 is enough; at 5
  // dB, 1.3 is too low and 1.4 is enough. At 3 dB the timer is set to 1900 instead of 900.
  for (const Case c : {Case{7.5f, 1.6f, 900}, Case{7.5f, 1.4f, 0}, Case{5.0f, 1.4f, 900}, Case{3.0f, 1.6f, 1900},
                       Case{5.0f, 1.3f, 0}}) {
    auto core = MakeCore(0, 9.0f);
    core->external_pitch = 1;
    core->pitch_period = 50;
    std::vector<int16_t> out(kFrame);
    // Long enough for the start-up statistic's 1000 ms hold to run out.
    for (int i = 0; i < 70; ++i) {
      core->pitch.confidence = c.periodicity;
      if (i > 0) core->gain = std::pow(10.0f, c.gain_db / 20.0f);
      Frame f;
      MORVIK_AGCRun_API(core.get(), tone.data(), kFrame, out.data(), f.params, f.results);
    }
    EXPECT_NEAR(core->periodicity, c.periodicity, 1e-3);
    EXPECT_EQ(core->speech_a_ms, c.timer) << c.gain_db << " dB at " << c.periodicity;
  }
}

TEST(AgcCoreTest, LowLevelAttenuationStartsOnTheFourthQuietFrame) {
  auto core = MakeCore(1 | 0x80 | 0x200);
  const Pcm quiet = kivo::test::MakeTone(kRate, 300.0, 0.02, -50.0);
  const Pcm loud = kivo::test::MakeTone(kRate, 300.0, 0.02, -20.0);
  std::vector<int16_t> out(kFrame);
  // Calls share one core and one output buffer, so the count of quiet frames builds up from call
  // to call and out holds only the latest frame.
  auto run = [&](const Pcm& x) {
    Frame f;
    MORVIK_AGCRun_API(core.get(), x.data(), kFrame, out.data(), f.params, f.results);
  };
  for (int i = 1; i <= 3; ++i) {
    run(quiet);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), quiet.begin())) << i;
  }
  run(quiet);
  // The factor is 1/32, about -30 dB, and the cast drops the fraction toward zero: a sample of 100
  // gives 3.125 and becomes 3, and -100 becomes -3.
  for (int i = 0; i < kFrame; ++i) EXPECT_EQ(out[i], static_cast<int16_t>(quiet[i] * 0.03125f)) << i;
  // One loud frame restarts the count. Without that, the next quiet frame would be the fifth and
  // come out attenuated instead of copied.
  run(loud);
  run(quiet);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), quiet.begin()));
}

TEST(AgcCoreTest, NoiseQueriesRefuseBadFrames) {
  auto core = MakeCore(0);
  MORVIK_GetNoiseCalcu_API(core.get());
  const Pcm tone = kivo::test::MakeTone(kRate, 500.0, 0.02, -20.0);
  EXPECT_NEAR(MORVIK_GetNoiseandAvgRun_API(core.get(), tone.data(), kFrame), -20.0f, 1.5f);
  // A frame of no samples, or a channel count of 3, gets the floor value -90 in place of a
  // measurement.
  EXPECT_EQ(MORVIK_GetNoiseandAvgRun_API(core.get(), tone.data(), 0), -90.0f);
  core->options.channels = 3;
  EXPECT_EQ(MORVIK_GetNoiseandAvgRun_API(core.get(), tone.data(), kFrame), -90.0f);
  // An empty frame changes only the elapsed time.
  core->options.channels = 1;
  const int32_t elapsed = core->elapsed_ms;
  Frame f;
  int16_t dummy = 0;
  MORVIK_AGCRun_API(core.get(), &dummy, 0, &dummy, f.params, f.results);
  // Time advances by a fixed 20 ms per call, whatever the number of samples.
  EXPECT_EQ(core->elapsed_ms, elapsed + 20);
}

TEST(PesvTest, SilenceKeepsTheStatisticAndSpeechSetsIt) {
  MORVIK_PESVState pesv{};
  pesv.channels = 1;
  pesv.sample_rate = kRate;
  MORVIK_PESVResetCalcu_API(&pesv);
  std::vector<int16_t> silence(kFrame, 0);
  // The starting values differ from the expected ones (0 against 1234, 0 against -150, 1 against
  // 0), so the checks prove that the query wrote its outputs.
  float stat = 0, quality = 0, a = 0, b = 1;
  for (int i = 0; i < 100; ++i) MORVIK_PESVRun_API(&pesv, silence.data(), kFrame);
  MORVIK_PESV_API(&pesv, &stat, &quality, &a, &b);
  EXPECT_EQ(stat, 1234.0f);
  EXPECT_EQ(a, -150.0f);
  EXPECT_EQ(b, 0.0f);

  Pcm speech = kivo::agc_test::LoadTalkers(kRate);
  speech = kivo::agc_test::MakeTalker(speech, kRate, -25.0, -80.0, 9, nullptr);
  float max = 0;
  std::vector<float> maxima;
  for (size_t pos = 0; pos + kFrame <= speech.size(); pos += kFrame) {
    std::vector<int16_t> x(speech.begin() + pos, speech.begin() + pos + kFrame);
    MORVIK_PESVRun_API(&pesv, x.data(), kFrame);
    max = MORVIK_maxPESV_RunAPI(&pesv, &stat, &quality, &a, &b);
    // The meter's own frame count decides, not the loop's: until it reaches 501 the maximum is
    // reported as -90.
    if (pesv.vwlevel.frames < 501) {
      EXPECT_EQ(max, -90.0f);
    }
  }
  EXPECT_GT(pesv.vwlevel.frames, 501u);
  // The loud end of a -25 dB talker's level distribution.
  MORVIK_PESV_REPORT_API(&pesv, &stat);
  // The report call has just overwritten stat, while max still comes from the last frame of the
  // loop.
  EXPECT_GT(stat, -25.0f);
  EXPECT_LT(stat, -5.0f);
  EXPECT_GE(max, stat - 3.0f);
  EXPECT_LT(max, 0.0f);
}

TEST(EchoStateTest, DetectorLatchesForTwentyCalls) {
  MORVIK_EchoState es{};
  EXPECT_EQ(MORVIK_ESDetect_Simplex(&es, 0, 1), 0);
  EXPECT_EQ(es.active, 1);
  // The detection call is followed by 19 calls without echo that keep the latch set; the
  // twentieth, after the loop, clears it.
  for (int i = 1; i < 20; ++i) {
    MORVIK_ESDetect_Simplex(&es, 0, 0);
    EXPECT_EQ(es.active, 1) << i;
  }
  MORVIK_ESDetect_Simplex(&es, 0, 0);
  EXPECT_EQ(es.active, 0);
  // With far-end speech the stored detection decides; e = 2 always shows.
  MORVIK_ESDetect_Simplex(&es, 0, 1);
  EXPECT_EQ(MORVIK_ESDetect_Simplex(&es, 1, 0), 0);
  EXPECT_EQ(MORVIK_ESDetect_Simplex(&es, 2, 0), 2);
  MORVIK_FB_Simplex(&es, 1);
  EXPECT_EQ(es.mode, 3);
  EXPECT_EQ(es.out_active, 1);
  MORVIK_FB_Simplex(&es, 0);
  EXPECT_EQ(es.out_active, 0);
  EXPECT_EQ(es.mode, 0);
  struct Case {
    int32_t flag, mode, offset;
  };
  // With the flag set, modes 1 and 2 both give 3. Without it, mode 2 gives 2 and mode 1 gives 0.
  // Mode 0 gives 0 even with the flag.
  for (const Case c : {Case{1, 2, 3}, Case{0, 2, 2}, Case{1, 1, 3}, Case{0, 1, 0}, Case{1, 0, 0}})
    EXPECT_EQ(MORVIK_Capavgx_db_ESMOD(c.flag, c.mode), c.offset);
}

}  // namespace
