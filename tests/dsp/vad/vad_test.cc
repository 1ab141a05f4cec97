/*
 * Exercises level-based speech decisions, a time-domain detector and a flag smoother on scripted
 * levels and generated tones. The decision functions keep a state and a hang-over count in
 * variables owned by the caller, so the calls within a test form a sequence and their order
 * matters. The wrapper tests run whole frames through a VAD object, which measures the levels
 * itself. In the hang-over tests the returned flag can stay 1 while the verdict on the current
 * frame is already 0.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "dsp/vad/level_vad.h"
#include "dsp/vad/smooth_flag.h"
#include "dsp/vad/td_vad.h"

namespace {

// start keeps the phase continuous from frame to frame. The decibel figures quoted below are peak
// levels over 32768: amplitude 3000 gives about -21 dB and 10000 about -10 dB.
std::vector<int16_t> Tone(double amplitude, int32_t n, int32_t start = 0, double freq = 1000, double rate = 16000) {
  std::vector<int16_t> v(n);
  for (int32_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * freq * (start + i) / rate));
  return v;
}

TEST(AgcVadTest, LoudMeanIsAlwaysSpeech) {
  // The noise floor goes up to 0 dB, 22 dB above the signal, and the frame must still count as
  // speech whichever state came before.
  for (float noise : {-90.0f, -40.0f, -10.0f, 0.0f}) {
    for (int32_t prior : {0, 1}) {
      int32_t state = prior;
      int32_t hang = 0;
      EXPECT_EQ(MORVIK_AGCVAD(&state, &hang, noise, -22.0f, -22.0f, -22.0f), 1) << noise;
      EXPECT_EQ(state, 1);
      EXPECT_EQ(hang, 11);
    }
  }
}

TEST(AgcVadTest, HangOverLastsTenFrames) {
  int32_t state = 0;
  int32_t hang = 0;
  const float noise = -60.0f;
  ASSERT_EQ(MORVIK_AGCVAD(&state, &hang, noise, -20.0f, -20.0f, -20.0f), 1);
  // −50.2 dB sits below the threshold (clamped to −50) but above the sliding
  // hang-over threshold on every one of the ten frames.
  for (int32_t frame = 1; frame <= 10; ++frame) {
    EXPECT_EQ(MORVIK_AGCVAD(&state, &hang, noise, -50.2f, -50.2f, -50.2f), 1) << frame;
    EXPECT_EQ(state, 0);
  }
  // The speech frame loaded the hang-over with 11. Ten frames are carried, and the eleventh brings
  // the count to 0 and is no longer speech.
  EXPECT_EQ(MORVIK_AGCVAD(&state, &hang, noise, -50.2f, -50.2f, -50.2f), 0);
  EXPECT_EQ(hang, 0);
  EXPECT_EQ(MORVIK_AGCVAD(&state, &hang, noise, -50.2f, -50.2f, -50.2f), 0);
  // Quiet frames right after speech are not carried.
  state = 0;
  hang = 0;
  MORVIK_AGCVAD(&state, &hang, noise, -20.0f, -20.0f, -20.0f);
  EXPECT_EQ(MORVIK_AGCVAD(&state, &hang, noise, -62.0f, -62.0f, -62.0f), 0);  // below N − 1
}

TEST(AgcVadTest, ThresholdFollowsTheNoiseFloor) {
  // State 1 uses N + 1.672, state 0 N + 8.35 (noise at −40: no low-floor bonus).
  int32_t state = 1, hang = 0;
  // With noise at -40 the state 1 threshold is -38.328, so -38 passes. From state 0 it is -31.65,
  // so -38 fails and -31 passes. The gap is the hysteresis that keeps a running utterance from
  // flickering.
  EXPECT_EQ(MORVIK_AGCVAD(&state, &hang, -40.0f, -38.0f, -38.0f, -38.0f), 1);
  state = 0;
  hang = 0;
  EXPECT_EQ(MORVIK_AGCVAD(&state, &hang, -40.0f, -38.0f, -38.0f, -38.0f), 0);
  state = 0;
  EXPECT_EQ(MORVIK_AGCVAD(&state, &hang, -40.0f, -31.0f, -31.0f, -31.0f), 1);
}

std::unique_ptr<MORVIK_VADState> NewVad(int32_t channels, int32_t rate) {
  auto vad = std::make_unique<MORVIK_VADState>();
  *vad = MORVIK_VADState{};
  // The layout and rate are filled in before Calcu, and Reset runs last so that a test starts from
  // the reset values.
  vad->channels = channels;
  vad->sample_rate = rate;
  vad->probability = -1.0f;
  MORVIK_VADCalcu_API(vad.get());
  MORVIK_VADReset_API(vad.get());
  return vad;
}

TEST(LevelVadTest, ResetValues) {
  auto vad = NewVad(1, 16000);
  // A fresh detector starts in the speech state with a full hang-over, so the first frames after a
  // reset can't be used to test for silence. NoiseThenSpeech feeds 2 s of noise before it expects
  // 0.
  EXPECT_EQ(vad->state, 1);
  EXPECT_EQ(vad->hang, 11);
  EXPECT_EQ(vad->frame_peak, -95.0f);
  EXPECT_EQ(vad->mean_history[0], -140.0f);
  EXPECT_EQ(vad->meter.envelope, -150.0f);
  EXPECT_EQ(vad->meter.release_ms, 300.0f);
  EXPECT_EQ(vad->meter.smoothing, 0.5f);
}

TEST(LevelVadTest, NoiseThenSpeech) {
  auto vad = NewVad(1, 16000);
  int32_t last = -1;
  for (int32_t frame = 0; frame < 100; ++frame) {
    // A 3 kHz tone stands in for steady noise. Its constant level lets the noise floor settle
    // under it.
    const auto noise = Tone(40, 320, frame * 320, 3000);  // about −58 dB
    last = MORVIK_VADRun_API(vad.get(), noise.data(), 320);
  }
  EXPECT_EQ(last, 0);
  EXPECT_LT(vad->noise_floor, -50.0f);
  const auto speech = Tone(3000, 320);  // about −21 dB
  EXPECT_EQ(MORVIK_VADRun_API(vad.get(), speech.data(), 320), 1);
  EXPECT_GT(vad->frame_peak, -25.0f);
}

TEST(LevelVadTest, EmptyFramesAndOtherLayoutsAreNotSpeech) {
  auto vad = NewVad(1, 16000);
  const auto speech = Tone(10000, 320);
  // The reset state is speech with hang 11, yet an empty frame returns 0, so the hang-over does
  // not carry it.
  EXPECT_EQ(MORVIK_VADRun_API(vad.get(), speech.data(), 0), 0);
  auto stereo = NewVad(2, 16000);
  // The length counts the samples of both channels, so 320 here is 10 ms of stereo.
  EXPECT_EQ(MORVIK_VADRun_API(stereo.get(), speech.data(), 320), 1);
  auto odd = NewVad(3, 16000);
  EXPECT_EQ(MORVIK_VADRun_API(odd.get(), speech.data(), 320), 0);
}

TEST(LevelVadTest, ReferenceFormsDecide) {
  auto vad = NewVad(1, 16000);
  const auto speech = Tone(10000, 320);  // about −10 dB
  EXPECT_EQ(MORVIK_VAD2Run_API(vad.get(), speech.data(), 320, -12.0f, 0), 1);
  // The history starts at -140, so a value above -15 can only come from this frame.
  EXPECT_GT(vad->mean_history[0], -15.0f);  // the frame mean joined the history
  const std::vector<int16_t> silence(320, 0);
  int32_t r = 1;
  // The loop stops at the first 0. Its limit of 120 lies above the 100-frame hang-over, so a
  // detector that stays at 1 fails the check below instead of hanging the test.
  for (int32_t i = 0; i < 120 && r == 1; ++i) r = MORVIK_VAD2Run_API(vad.get(), silence.data(), 320, -12.0f, 0);
  EXPECT_EQ(r, 0);  // the 100-frame hang-over ends
  auto mod3 = NewVad(1, 16000);
  EXPECT_EQ(MORVIK_VAD2mod3Run_API(mod3.get(), speech.data(), 320, -12.0f, 2.0f), 1);
}

// The three calls share state and hang: the first loads 100, the second spends one, and the third
// loads 100 again.
TEST(VipVadTest, HangOverAndEchoRules) {
  int32_t state = 0, hang = 0;
  // Clearly above threshold and reference gate with the flag: speech, hang 100.
  EXPECT_EQ(MORVIK_vipVAD(&state, &hang, -60.0f, -10.0f, -10.0f, -10.0f, -12.0f, -100.0f, 1), 1);
  EXPECT_EQ(hang, 100);
  // Far under the reference: not speech now, but the hang-over carries it.
  EXPECT_EQ(MORVIK_vipVAD(&state, &hang, -60.0f, -40.0f, -40.0f, -40.0f, -12.0f, -100.0f, 0), 1);
  // state holds the verdict on this frame alone, while the returned 1 comes from the hang-over.
  EXPECT_EQ(state, 0);
  EXPECT_EQ(hang, 99);
  // A loud recent frame with the flag revives speech.
  EXPECT_EQ(MORVIK_vipVAD(&state, &hang, -60.0f, -40.0f, -40.0f, -40.0f, -12.0f, -10.0f, 1), 1);
  EXPECT_EQ(state, 1);
  EXPECT_EQ(hang, 100);
}

TEST(VipVadTest, Mod3KeepsTheVerdictForAperiodicLoudFrames) {
  int32_t state = 0, hang = 0;
  // The levels are the same in all three calls and only the last argument changes. At 1.0 a loud
  // frame can't start speech, at 1.5 it does and loads the hang-over, and at 1.0 again the result
  // stays 1 because there is now a count to live on.
  EXPECT_EQ(MORVIK_vipVADmod3(&state, &hang, -60.0f, -10.0f, -10.0f, -10.0f, -12.0f, 1.0f), 0);
  EXPECT_EQ(state, 0);
  EXPECT_EQ(MORVIK_vipVADmod3(&state, &hang, -60.0f, -10.0f, -10.0f, -10.0f, -12.0f, 1.5f), 1);
  EXPECT_EQ(hang, 11);
  EXPECT_EQ(MORVIK_vipVADmod3(&state, &hang, -60.0f, -10.0f, -10.0f, -10.0f, -12.0f, 1.0f), 1);  // hang ≥ 1
}

TEST(VipVadTest, ExternalProbabilityDrivesTheOutputFlagAndHold) {
  auto vad = NewVad(1, 16000);
  vad->probability = 0.9f;
  int32_t state = 0, hang = 0;
  MORVIK_vipVADwithextern(vad.get(), &state, &hang, -60.0f, -10.0f, -10.0f, -10.0f, -12.0f, -100.0f, 1, 0.9f);
  EXPECT_EQ(vad->out_flag, 1);
  EXPECT_EQ(vad->hold_ms, 200);
  EXPECT_EQ(vad->nonspeech_frames, 0);
  // The flag drops on the first non-speech frame, while the hold runs down by 20 ms from 200 to
  // 180. vad->probability is left at 0.9 by the test, so the change comes from the arguments of
  // this call.
  MORVIK_vipVADwithextern(vad.get(), &state, &hang, -60.0f, -70.0f, -70.0f, -70.0f, -12.0f, -100.0f, 0, 0.1f);
  EXPECT_EQ(vad->out_flag, 0);
  EXPECT_EQ(vad->hold_ms, 180);
  EXPECT_EQ(vad->nonspeech_frames, 1);
}

TEST(TdVadTest, QuietInputNeverActivates) {
  MORVIK_TdVADState v;
  MORVIK_TdVAD_Initial(&v, 16000, 32768.0f);
  EXPECT_FLOAT_EQ(v.offset, 32768.0f * 0.0032f);
  for (int32_t frame = 0; frame < 50; ++frame) {
    // The peak of 150 is above the offset of about 105, so the offset alone would not keep these
    // frames inactive. The threshold also needs its floor term.
    const auto quiet = Tone(150, 160, frame * 160);
    EXPECT_EQ(MORVIK_TdVAD_ProcessShort3(&v, quiet.data(), 160), 0);
  }
  EXPECT_EQ(v.active, 0);
}

TEST(TdVadTest, LoudFramesLatchSpeech) {
  MORVIK_TdVADState v;
  MORVIK_TdVAD_Initial(&v, 8000, 32768.0f);
  // About 0.999 squared: at 8 kHz one sample lasts twice as long as at 16 kHz, so it has to decay
  // twice as far to keep the same release time.
  EXPECT_FLOAT_EQ(v.fast_release, 0.998002f);
  int32_t r = 0;
  for (int32_t frame = 0; frame < 6; ++frame) {
    const auto loud = Tone(12000, 160, frame * 160, 300, 8000);
    r = MORVIK_TdVAD_ProcessShort3(&v, loud.data(), 160);
    EXPECT_EQ(v.frame_decision, 1) << frame;
  }
  EXPECT_EQ(r, 1);
  const std::vector<int16_t> silence(160, 0);
  for (int32_t frame = 0; frame < 100; ++frame) {
    // The returned value follows the latch, not the current frame. Going back to 0 takes a new
    // Initial.
    EXPECT_EQ(MORVIK_TdVAD_ProcessShort3(&v, silence.data(), 160), 1);  // latched for good
  }
  EXPECT_EQ(v.frame_decision, 0);  // while the frames themselves are quiet
}

TEST(TdVadTest, HysteresisPerSample) {
  MORVIK_TdVADState v;
  MORVIK_TdVAD_Initial(&v, 16000, 1.0f);  // float input at full scale 1
  EXPECT_EQ(MORVIK_TdVAD_ProcessOneFloat(&v, 0.5f), 1);    // 0.5 > 2 × 0.1 + 0.0032
  EXPECT_EQ(MORVIK_TdVAD_ProcessOneFloat(&v, 0.0f), 1);    // the fast envelope holds
  // After 8000 zeros the envelope is near 0.5 × e^-8, about 0.00017, which is well under the
  // 0.0032 offset, so the state must have dropped whatever the floor is.
  for (int32_t i = 0; i < 8000; ++i) MORVIK_TdVAD_ProcessOneFloat(&v, 0.0f);  // 0.5 × 0.999^n decays
  EXPECT_EQ(v.sample_state, 0);
  EXPECT_LT(v.floor, 0.1f);
}

TEST(SmoothFlagTest, AttackAndReleaseCounts) {
  MORVIK_SimpleSmoothFlag s{};
  MORVIK_SimpleSmoothFlag_SetCoef(&s, 2, 3, 0.5f);
  EXPECT_EQ(s.flag, 0);
  std::vector<int32_t> got;
  for (int32_t i = 0; i < 4; ++i) got.push_back(MORVIK_SimpleSmoothFlag_UpdateFlag(&s, 1));
  // The flag rises on the fourth 1 in a row and falls on the third 0, one call more than the 3 and
  // the 2 set above.
  EXPECT_EQ(got, (std::vector<int32_t>{0, 0, 0, 1}));
  got.clear();
  for (int32_t i = 0; i < 3; ++i) got.push_back(MORVIK_SimpleSmoothFlag_UpdateFlag(&s, 0));
  EXPECT_EQ(got, (std::vector<int32_t>{1, 1, 0}));
  // An interruption restarts the count.
  MORVIK_SimpleSmoothFlag_UpdateFlag(&s, 1);
  MORVIK_SimpleSmoothFlag_UpdateFlag(&s, 1);
  MORVIK_SimpleSmoothFlag_UpdateFlag(&s, 0);
  // The two 1s before the 0 must not count towards a later rise, or scattered 1s would add up to
  // one.
  EXPECT_EQ(s.counter, 0);
  // Without a state the input is returned unchanged, even a value that is not 0 or 1.
  EXPECT_EQ(MORVIK_SimpleSmoothFlag_UpdateFlag(nullptr, 7), 7);
}

}  // namespace
