// The gain-control engine on real speech, judged as a listener would: level
// after settling, clipping, pause noise and gain jumps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "dsp/agc/agc_talkers.h"

namespace {

using namespace kivo::agc_test;

constexpr int kRate = 16000;

struct Figures {
  double in_active_db;
  double out_active_db;  // after 10 s
  int longest_full_scale;
  double max_gain_jump_db;
  double worst_pause_excess_db;  // pause noise gain minus the neighbouring speech gain
};

Figures Measure(const Pcm& in, const Pcm& clean, const EngineRun& run) {
  const int fl = FrameLength(kRate);
  const std::vector<bool> active = ActiveFrames(clean, kRate);
  Figures f{};
  const size_t settle = 10000 / kFrameMs;
  f.in_active_db = ActiveLevelDb(in, active, kRate, settle);
  f.out_active_db = ActiveLevelDb(run.out, active, kRate, settle);
  f.longest_full_scale = LongestFullScaleRun(run.out);
  for (size_t i = 1; i < run.line_gain_db.size(); ++i)
    f.max_gain_jump_db = std::max(f.max_gain_jump_db, std::fabs(double(run.line_gain_db[i] - run.line_gain_db[i - 1])));
  // Pauses: runs of at least 10 frames whose speech lies 50 dB under the
  // talker's active level.
  const double quiet = ActiveLevelDb(clean, active, kRate) - 50.0;
  f.worst_pause_excess_db = -100;
  const size_t frames = std::min(active.size(), run.line_gain_db.size());
  for (size_t s = 0; s < frames;) {
    if (FramePowerDb(&clean[s * fl], fl) > quiet) { ++s; continue; }
    size_t e = s;
    while (e < frames && FramePowerDb(&clean[e * fl], fl) <= quiet) ++e;
    if (e - s >= 10 && s > 0) {
      double pin = 0, pout = 0;
      for (size_t k = s + 2; k < e; ++k) {
        pin += FrameAcPower(&in[k * fl], fl);
        pout += FrameAcPower(&run.out[k * fl], fl);
      }
      const double noise_gain = 10 * std::log10((pout + 1) / (pin + 1));
      const double speech_gain = std::max(run.line_gain_db[s - 1], run.line_gain_db[std::min(e, frames - 1)]);
      f.worst_pause_excess_db = std::max(f.worst_pause_excess_db, noise_gain - speech_gain);
    }
    s = e;
  }
  return f;
}

Figures RunTalker(const Pcm& speech, double level_db, double step_up_db, EngineRun* run_out = nullptr) {
  Pcm clean;
  Pcm in = MakeTalker(speech, kRate, level_db, -70.0, 7, &clean);
  if (step_up_db != 0.0) {
    // The talker moves closer half way through: everything 15 dB louder.
    const double up = std::pow(10.0, step_up_db / 20.0);
    for (size_t i = in.size() / 2; i < in.size(); ++i) {
      in[i] = static_cast<int16_t>(std::clamp(std::lround(in[i] * up), -32768L, 32767L));
      clean[i] = static_cast<int16_t>(std::clamp(std::lround(clean[i] * up), -32768L, 32767L));
    }
  }
  EngineFeed feed;
  MORVIK_ulma_agc* agc = OpenEngine(kRate, &feed);
  EXPECT_NE(agc, nullptr);
  EngineRun run = RunEngine(agc, in, kRate);
  MORVIK_ulma_agc_close(agc);
  const Figures f = Measure(in, clean, run);
  if (run_out != nullptr) *run_out = std::move(run);
  return f;
}

const Pcm& Speech() {
  static const Pcm speech = LoadTalkers(kRate);
  return speech;
}

// Every talker level and the step up: no clipped runs, no gain jumps above
// 3 dB between frames, pause noise never lifted above the speech around it.
TEST(AgcQualityTest, NoClippingJumpsOrPauseBoostAtAnyLevel) {
  ASSERT_FALSE(Speech().empty());
  struct Case {
    double level_db;
    double step_up_db;
  };
  for (const Case c : {Case{-45, 0}, Case{-35, 0}, Case{-25, 0}, Case{-10, 0}, Case{-35, 15}}) {
    SCOPED_TRACE(testing::Message() << "level " << c.level_db << " step " << c.step_up_db);
    const Figures f = RunTalker(Speech(), c.level_db, c.step_up_db);
    EXPECT_LT(f.longest_full_scale, 3);
    EXPECT_LE(f.max_gain_jump_db, 3.0 + 1e-3);
    EXPECT_LE(f.worst_pause_excess_db, 1.0);
  }
}

TEST(AgcQualityTest, QuietTalkerIsRaisedWithinTenSeconds) {
  EngineRun run;
  const Figures f = RunTalker(Speech(), -35.0, 0.0, &run);
  const double raised = f.out_active_db - f.in_active_db;
  EXPECT_GE(raised, 3.0);
  EXPECT_LE(raised, 10.0);
  // The raise comes in steps held apart: settled within 2 dB of the final
  // gain well before the 10 s mark.
  size_t settled = 0;
  for (size_t i = 0; i < run.line_gain_db.size(); ++i)
    if (std::fabs(run.line_gain_db[i] - run.line_gain_db.back()) > 2.0f) settled = i + 1;
  EXPECT_LT(settled * kFrameMs, 10000u);
}

TEST(AgcQualityTest, LoudTalkerIsNotRaisedAndStepUpIsTakenBack) {
  const Figures loud = RunTalker(Speech(), -10.0, 0.0);
  EXPECT_LE(loud.out_active_db, loud.in_active_db + 0.5);
  EngineRun run;
  RunTalker(Speech(), -35.0, 15.0, &run);
  const size_t half = run.line_gain_db.size() / 2;
  EXPECT_LT(run.line_gain_db.back(), run.line_gain_db[half - 5] - 2.0f);
}

TEST(AgcQualityTest, NoiseAloneIsNotBoosted) {
  const Pcm noise = kivo::test::MakeNoise(kRate, 20.0, -70.0, 3);
  EngineFeed feed;
  MORVIK_ulma_agc* agc = OpenEngine(kRate, &feed);
  const EngineRun run = RunEngine(agc, noise, kRate);
  MORVIK_ulma_agc_close(agc);
  // Only the configured initial gain (4 dB) ever reaches the noise.
  for (float g : run.line_gain_db) EXPECT_LE(g, 4.0f + 1e-3f);
  EXPECT_LE(kivo::test::RmsDbfs(Pcm(run.out.end() - kRate, run.out.end())), -70.0 + 4.5);
}

}  // namespace
