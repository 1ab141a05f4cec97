// The voice changer's pitch stage (stretcher chain), automatic pitch
// controller and note-sheet player: judged on harmonic test signals (f0 and
// duration measured by the test's own analysers) and on scripted lag
// sequences whose expected shifts the tests recompute from the mapping rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "dsp/voice_changer/pitch_control.h"
#include "support/voiced_signal.h"

namespace {

using kivo::test::MakeHarmonicBursts;
using kivo::test::MedianVoicedF0;

// Builds a ready pitch stage. Reset and Calcu run after the settings are filled in, and stnum is
// the number of stretchers in series, each of which applies the tempo change.
std::unique_ptr<VoiceChangerBySoundTouch_channel_memory> NewStage(int32_t rate, int32_t channels, float pitch,
                                                                   float tempo, int32_t stnum) {
  auto m = std::make_unique<VoiceChangerBySoundTouch_channel_memory>();
  m->sampleRate = rate;
  m->channels = channels;
  m->tuning = 1;
  m->stnum = stnum;
  m->pitch = pitch;
  m->tempoChange = tempo;
  m->rateChange = 0.0f;
  SoundTouchReset_API(m.get());
  SoundTouchCalcu_API(m.get());
  return m;
}

// Keeps the output length of each call next to the joined output, because the total alone can't
// show whether a call returned nothing or more than it was given.
struct StageRun {
  std::vector<int16_t> out;
  std::vector<int32_t> per_call;
};

StageRun RunStage(VoiceChangerBySoundTouch_channel_memory* m, const std::vector<int16_t>& in, int32_t len) {
  StageRun r;
  // The buffer has the stage's maximum output size and not len, since a slower tempo can return
  // more samples than went in. len counts the samples of all channels, and an incomplete frame at
  // the end of the input is dropped.
  std::vector<int16_t> buf(VCST_MAX_OUT);
  for (size_t pos = 0; pos + len <= in.size(); pos += len) {
    int32_t n = -1;
    SoundTouchRun_API(m, in.data() + pos, len, buf.data(), &n);
    r.per_call.push_back(n);
    r.out.insert(r.out.end(), buf.begin(), buf.begin() + n);
  }
  return r;
}

TEST(VoiceChangerPitchStage, PitchOnlyKeepsEveryFrameLengthAndShiftsF0) {
  struct Case {
    int32_t rate;
    int32_t len;
    float semitones;
  };
  for (const Case c : {Case{16000, 160, -1.5f}, Case{48000, 960, 12.0f}, Case{8000, 160, 5.0f}}) {
    SCOPED_TRACE(c.rate);
    auto m = NewStage(c.rate, 1, c.semitones, 0.0f, 1);
    const auto in = MakeHarmonicBursts(c.rate, 137.9, 3.0);
    const StageRun r = RunStage(m.get(), in, c.len);
    // With no tempo change each call must return as many samples as it received, from the first
    // call on, so a caller can work with fixed frames.
    for (int32_t n : r.per_call) ASSERT_EQ(n, c.len);
    // The stretcher's latency is filled with zeros first.
    EXPECT_TRUE(std::all_of(r.out.begin(), r.out.begin() + c.len, [](int16_t v) { return v == 0; }));
    const double ratio = MedianVoicedF0(r.out, c.rate, c.rate / 5) / MedianVoicedF0(in, c.rate);
    // A shift of s semitones multiplies f0 by 2^(s/12): about 0.917 for -1.5 and exactly 2 for 12.
    // The tolerance is 1.5 % of that ratio.
    EXPECT_NEAR(ratio, std::pow(2.0, c.semitones / 12.0), std::pow(2.0, c.semitones / 12.0) * 0.015);
  }
}

TEST(VoiceChangerPitchStage, TempoChangesTheDurationButNotThePitch) {
  struct Case {
    float tempo;
    int32_t stnum;
    double duration_ratio;
  };
  const int32_t rate = 16000;
  const auto in = MakeHarmonicBursts(rate, 137.9, 5.0);
  // A tempo change of p percent scales the speed by 1 + p/100. Three stretchers at -27 multiply to
  // 0.73³, about 0.389, so the output is about 2.57 times as long. At +70 it is about 0.59 times
  // as long.
  for (const Case c : {Case{-27.0f, 3, 1.0 / (0.73 * 0.73 * 0.73)}, Case{70.0f, 1, 1.0 / 1.7},
                       Case{-40.0f, 1, 1.0 / 0.6}}) {
    SCOPED_TRACE(c.tempo);
    auto m = NewStage(rate, 1, 0.0f, c.tempo, c.stnum);
    const StageRun r = RunStage(m.get(), in, 320);
    const double ratio = static_cast<double>(r.out.size()) / in.size();
    // Over 5 s within 3 % (the chain holds back a sequence or two at the end).
    EXPECT_NEAR(ratio, c.duration_ratio, c.duration_ratio * 0.03);
    EXPECT_NEAR(MedianVoicedF0(r.out, rate, rate / 5), 137.9, 137.9 * 0.02);
    // At +70 a call of 320 samples yields about 188 on average. As the output leaves in larger
    // pieces, some calls have to return 0.
    if (c.tempo > 0) {
      EXPECT_TRUE(std::count(r.per_call.begin(), r.per_call.end(), 0) > 0) << "a faster tempo skips some calls";
    } else {
      EXPECT_TRUE(std::any_of(r.per_call.begin(), r.per_call.end(), [](int32_t n) { return n > 320; }));
    }
  }
}

TEST(VoiceChangerPitchStage, StereoChannelsStayApartAndTheResetEmptiesTheFifo) {
  const int32_t rate = 16000;
  auto m = NewStage(rate, 2, 12.0f, 0.0f, 1);
  // The two channels get different pitches so that a swap or a mix shows up: an octave up turns
  // 137.9 into 275.8 and 220 into 440.
  const auto left = MakeHarmonicBursts(rate, 137.9, 2.0);
  const auto right = MakeHarmonicBursts(rate, 220.0, 2.0);
  std::vector<int16_t> in(left.size() * 2);
  for (size_t i = 0; i < left.size(); ++i) {
    in[2 * i] = left[i];
    in[2 * i + 1] = right[i];
  }
  // 640 samples are 320 per channel, or 20 ms at 16 kHz.
  const StageRun r = RunStage(m.get(), in, 640);
  std::vector<int16_t> l, rr;
  for (size_t i = 0; i + 1 < r.out.size(); i += 2) {
    l.push_back(r.out[i]);
    rr.push_back(r.out[i + 1]);
  }
  EXPECT_NEAR(MedianVoicedF0(l, rate, rate / 5), 275.8, 275.8 * 0.02);
  EXPECT_NEAR(MedianVoicedF0(rr, rate, rate / 5), 440.0, 440.0 * 0.02);
  SoundTouchReset_API(m.get());
  EXPECT_EQ(m->fifo.count, 0);
}

// ---- automatic pitch controller -------------------------------------------

std::unique_ptr<AutoPitchDelta_channel_memory> NewController(int32_t kind) {
  // kind is set before Reset and Calcu run, and both must run before the first lag is passed in.
  auto r = std::make_unique<AutoPitchDelta_channel_memory>();
  r->kind = kind;
  PitchDeltaReset_API(r.get());
  PitchDeltaCalcu_API(r.get());
  return r;
}

// The six slots belong to different mappings. As the tests below use them, kinds 1 to 3 work on
// slots 0 to 2, kind 5 on slot 4, kind 6 on slot 5, and the general kinds share slot 3.
TEST(VoiceChangerAutoPitch, StoredOutputsStartAtTheirInitialValues) {
  auto r = NewController(6);
  const float expected[6] = {9.05f, -3.79f, 6.03f, 9.05f, -4.53f, 5.4f};
  for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(r->stored[i], expected[i]);
}

// Steady voicing from silence: the general kinds (window 2, run > 3) first
// produce a mean at their sixth frame; until then the stored output is used.
TEST(VoiceChangerAutoPitch, SteadyLagFollowsTheMappingOfEachKind) {
  struct Case {
    int32_t kind;
    int32_t lag;
    int first_mean_frame;
    int stored_index;
    // update models how the stored value moves once there is a mean, and output models what is
    // returned. They are separate because the limits and offsets apply to the returned shift only,
    // while the stored value stays unlimited.
    float (*update)(float o, float m);
    float (*output)(float o);
  };
  // The target is (m + 25) / 8 semitones and each frame covers a tenth of the way. Lag 50 aims at
  // 9.375.
  auto general = [](float o, float m) { return o * 0.9f + (m + 25.0f) * 0.125f * 0.1f; };
  const Case cases[] = {
      {6, 58, 6, 5, [](float o, float m) { return o * 0.9f + (m - 18.0f) * 0.125f * 0.1f; },
       [](float o) { return std::clamp(o, 1.8f, 6.5f); }},
      {6, 20, 6, 5, [](float o, float m) { return o * 0.9f + (m - 18.0f) * 0.125f * 0.1f; },
       [](float o) { return std::clamp(o, 1.8f, 6.5f); }},
      {5, 40, 6, 4,
       [](float o, float m) {
         // Kind 5 climbs by 7 % and falls by 10 % per frame. Lag 40 gives the target -4.375, just
         // above the initial -4.53, so this case takes the slower climb.
         const float t = (m - 75.0f) * 0.125f;
         return t > o ? o * 0.93f + t * 0.07f : o * 0.9f + t * 0.1f;
       },
       [](float o) { return std::clamp(o, -6.0f, -1.2f); }},
      {4, 50, 6, 3, general, [](float o) { return std::clamp(o, 7.2f, 10.9f); }},
      {9, 60, 6, 3, general, [](float o) { return std::clamp(o, 7.2f, 10.9f) - 1.5f; }},
      {13, 40, 6, 3, general, [](float o) { return std::clamp(o, 7.2f, 10.9f) - 15.0f; }},
      {10, 30, 6, 3, general,
       [](float o) { return std::min(static_cast<double>(o) < 6.8 ? 6.8f : o, 11.9f) - 15.6f; }},
      {14, 90, 6, 3, general,
       [](float o) { return std::min(static_cast<double>(o) < 6.8 ? 6.8f : o, 11.9f) - 16.6f; }},
      {15, 30, 6, 3, general,
       [](float o) {
         // Lag 30 aims at 6.875, which is under 8.2, so the shift tends to 6.875 - 0.8 - 2.25 =
         // 3.825. The comparison is made in double, so a stored 8.2f, which is slightly less than
         // 8.2, takes the lower branch.
         const float y = std::min(static_cast<double>(o) < 8.2 ? o - 0.8f : o, 10.9f) - 2.25f;
         return std::max(y, 2.5f);
       }},
      {1111, 45, 6, 3, general, [](float o) { return std::clamp(o, 7.2f, 10.9f); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " lag " << c.lag);
    auto r = NewController(c.kind);
    float o = r->stored[c.stored_index];
    for (int frame = 1; frame <= 80; ++frame) {
      const float shift = PitchDeltaRun_API(r.get(), c.lag);
      if (frame >= c.first_mean_frame) {
        ASSERT_FLOAT_EQ(r->mean, static_cast<float>(c.lag)) << frame;
        o = c.update(o, static_cast<float>(c.lag));
      } else {
        ASSERT_EQ(r->mean, 0.0f) << frame;
      }
      // The expected value is advanced in float with the controller's own formula. Rearranging
      // either side changes the rounding, and over 80 frames the difference could exceed the few
      // units this check allows.
      ASSERT_FLOAT_EQ(r->stored[c.stored_index], o) << frame;
      ASSERT_FLOAT_EQ(shift, c.output(o)) << frame;
    }
  }
}

TEST(VoiceChangerAutoPitch, KindSixSettlesAtFiveSemitonesForLag58AndAtTheFloorForLag20) {
  auto r = NewController(6);
  float shift = 0;
  for (int i = 0; i < 200; ++i) shift = PitchDeltaRun_API(r.get(), 58);
  // (58 - 18) / 8 = 5. The start at 5.4 is forgotten long before frame 200, since a tenth of the
  // distance is removed each time.
  EXPECT_NEAR(shift, 5.0f, 1e-3f);
  auto low = NewController(6);
  for (int i = 0; i < 200; ++i) shift = PitchDeltaRun_API(low.get(), 20);
  // Lag 20 aims at 0.25, so what comes back is the lower limit of 1.8.
  EXPECT_FLOAT_EQ(shift, 1.8f);
}

TEST(VoiceChangerAutoPitch, LagStepRejectsTheLastOldLagAndPassesTheFirstNewOne) {
  auto r = NewController(4);
  for (int i = 0; i < 10; ++i) PitchDeltaRun_API(r.get(), 50);
  EXPECT_EQ(r->gate.jumpRejected, 0);
  // 50 50 [50] 70: the last 50 is judged against the following 70 (20 below
  // next > F = 11) and rejected, which sets the rejection flag.
  PitchDeltaRun_API(r.get(), 70);
  // A lag is judged only when the next one is known, so the newest accepted entry always concerns
  // the previous call.
  EXPECT_EQ(r->gate.accepted[MORVIK_PITCH_AVG_ACCEPTED - 1], 0);
  EXPECT_EQ(r->gate.jumpRejected, 1);
  EXPECT_EQ(r->mean, 0.0f);
  // The first 70 rises 20 over the previous 50 (> U = 10) but the flag lets it pass.
  PitchDeltaRun_API(r.get(), 70);
  EXPECT_EQ(r->gate.accepted[MORVIK_PITCH_AVG_ACCEPTED - 1], 70);
  EXPECT_EQ(r->gate.jumpRejected, 1);
  for (int i = 0; i < 5; ++i) PitchDeltaRun_API(r.get(), 70);
  EXPECT_EQ(r->gate.jumpRejected, 1) << "the flag holds until a zero lag";
  EXPECT_FLOAT_EQ(r->mean, 70.0f);
  // Two zeros are needed because of the same one-call delay: the first completes the judgement of
  // the last 70, and the second that of the zero itself.
  PitchDeltaRun_API(r.get(), 0);
  PitchDeltaRun_API(r.get(), 0);
  EXPECT_EQ(r->gate.jumpRejected, 0);
}

TEST(VoiceChangerAutoPitch, UnvoicedFramesHoldTheStoredShift) {
  auto r = NewController(6);
  for (int i = 0; i < 30; ++i) PitchDeltaRun_API(r.get(), 58);
  // The stored value is still slightly above its target of 5 here. If silent frames kept updating
  // it with a mean of 0, it would drift towards (0 - 18) / 8 = -2.25 and the checks below would
  // notice.
  const float held = r->stored[5];
  // A zero lag clears the run: m stays 0 for the next frames and the
  // shift is the stored value.
  for (int i = 0; i < 20; ++i) {
    EXPECT_FLOAT_EQ(PitchDeltaRun_API(r.get(), 0), std::clamp(held, 1.8f, 6.5f));
    EXPECT_EQ(r->mean, 0.0f);
  }
  // Five frames are one short of the sixth, where this kind produces its first mean, so the stored
  // value must not move yet.
  for (int i = 0; i < 5; ++i) PitchDeltaRun_API(r.get(), 58);
  EXPECT_EQ(r->mean, 0.0f) << "a new run needs more than M frames";
  EXPECT_FLOAT_EQ(r->stored[5], held);
}

TEST(VoiceChangerAutoPitch, KindFifteenNeverReturnsBelowTwoAndAHalf) {
  auto r = NewController(15);
  // A far too low stored value forces the limit: without it the first shift would be -40 - 0.8 -
  // 2.25 = -43.05. The lags then mix steps, zeros and extremes, so that rejected and accepted
  // frames both occur.
  r->stored[3] = -40.0f;
  for (int lag : {20, 21, 22, 0, 25, 147, 60, 0, 20}) {
    for (int i = 0; i < 20; ++i) EXPECT_GE(PitchDeltaRun_API(r.get(), lag), 2.5f);
  }
}

TEST(VoiceChangerAutoPitch, KindsOneToThreeFollowTheirPiecewiseRules) {
  // Kind 1, lag 45 (42 <= m <= 52, counter A 0): o1 = 0.9 o1 + 0.1 ((m-52) 0.37 + 10.9);
  // first mean at frame 10 (window 6, run > 7).
  {
    auto r = NewController(1);
    float o = 9.05f;
    for (int f = 1; f <= 40; ++f) {
      const float s = PitchDeltaRun_API(r.get(), 45);
      // The target is -7 × 0.37 + 10.9 = 8.31. Until frame 10 the expected value stays at the
      // initial 9.05.
      if (f >= 10) o = o * 0.9f + ((45.0f - 52.0f) * 0.37f + 10.9f) * 0.1f;
      ASSERT_FLOAT_EQ(s, o) << f;
    }
  }
  // Kind 1, lag 70 (> 65): A = 6 and o1 = 0.6 o1 + 4.36 (towards 10.9).
  {
    auto r = NewController(1);
    float s = 0;
    for (int f = 1; f <= 60; ++f) s = PitchDeltaRun_API(r.get(), 70);
    // The value settles where o = 0.6 o + 4.36, that is at 4.36 / 0.4 = 10.9.
    EXPECT_NEAR(s, 10.9f, 1e-3f);
    EXPECT_EQ(r->holdA, 6);
  }
  // Kind 2, lag 33 (m < 37): t = (m-28) 0.12222221 - 6, faster towards lower t;
  // first mean at frame 12 (window 8, run > 9).
  {
    auto r = NewController(2);
    float o = -3.79f;
    // t is about -5.39, below the start of -3.79, so the value falls by 30 % of the remaining
    // distance per frame.
    const float t = (33.0f - 28.0f) * 0.12222221f - 6.0f;
    for (int f = 1; f <= 40; ++f) {
      const float s = PitchDeltaRun_API(r.get(), 33);
      if (f >= 12) o = t < o ? o * 0.7f + t * 0.3f : o * 0.3f + t * 0.7f;
      ASSERT_FLOAT_EQ(s, o) << f;
    }
    EXPECT_EQ(r->holdB, 8);
  }
  // Kind 3, lag 75 (m > 68): t = (m-68) 0.05384614 + 5.8.
  {
    auto r = NewController(3);
    float o = 6.03f;
    // t is about 6.18, slightly above the start of 6.03, so the 30 % branch is used here too.
    const float t = (75.0f - 68.0f) * 0.05384614f + 5.8f;
    for (int f = 1; f <= 40; ++f) {
      const float s = PitchDeltaRun_API(r.get(), 75);
      if (f >= 12) o = t > o ? o * 0.7f + t * 0.3f : o * 0.8f + t * 0.2f;
      ASSERT_FLOAT_EQ(s, o) << f;
    }
  }
}

TEST(VoiceChangerAutoPitch, FixedKindsReturnZero) {
  for (int32_t kind : {7, 8, 11, 12}) {
    // These kinds ignore the lag: a steady voiced lag of 58, which moves the other kinds, must
    // still give exactly 0.
    auto r = NewController(kind);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(PitchDeltaRun_API(r.get(), 58), 0.0f);
  }
}

// ---- note sheet --------------------------------------------------------------

TEST(VoiceChangerNoteSheet, SongSheetCyclesThroughItsEightNotesIn210Frames) {
  FuncPitchDelta_channel_memory r{};
  r.sheet = songsheet40;
  r.count = 8;
  FucPitchDeltaReset_API(&r);
  FucPitchDeltaCalcu_API(&r);
  const float shifts[8] = {2, 5, 7, 1, -3, -5, -6, 6};
  const int frames[8] = {30, 30, 20, 30, 20, 30, 30, 20};
  // The second cycle shows that the player wraps to the first note without a gap or an extra
  // frame.
  for (int cycle = 0; cycle < 2; ++cycle) {
    for (int note = 0; note < 8; ++note) {
      for (int k = 0; k < frames[note]; ++k) {
        ASSERT_NEAR(FucPitchDeltaRun_API(&r), shifts[note], 1e-5f) << cycle << " " << note << " " << k;
      }
    }
  }
}

TEST(VoiceChangerNoteSheet, GlidesLinearlyAndOneFrameNotesStayFinite) {
  // Start and end are in tenths of a semitone. The first note goes from 0 to 4 over five frames in
  // four steps of 1. The second has a single frame, so it has no step to divide by and plays its
  // start, -2. The seventh call is back at the first note.
  const PitchNote sheet[2] = {{0, 40, 5}, {-20, 30, 1}};
  FuncPitchDelta_channel_memory r{};
  r.sheet = sheet;
  r.count = 2;
  FucPitchDeltaReset_API(&r);
  FucPitchDeltaCalcu_API(&r);
  for (float expected : {0.0f, 1.0f, 2.0f, 3.0f, 4.0f, -2.0f, 0.0f}) {
    EXPECT_NEAR(FucPitchDeltaRun_API(&r), expected, 1e-5f);
  }
}

}  // namespace
