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
      for (size_t k = s + 2; k < e; ++k)
        for (int i = 0; i < fl; ++i) {
          pin += double(in[k * fl + i]) * in[k * fl + i];
          pout += double(run.out[k * fl + i]) * run.out[k * fl + i];
        }
      const double noise_gain = 10 * std::log10((pout + 1) / (pin + 1));
      const double speech_gain = std::max(run.line_gain_db[s - 1], run.line_gain_db[std::min(e, frames - 1)]);
      f.worst_pause_excess_db = std::max(f.worst_pause_excess_db, noise_gain - speech_gain);
    }
    s = e;
  }
  return f;
}

TEST(AgcQualityTest, Explore) {
  const Pcm speech = LoadTalkers(kRate);
  ASSERT_FALSE(speech.empty());
  for (double level : {-45.0, -35.0, -25.0, -10.0}) {
    Pcm clean;
    const Pcm in = MakeTalker(speech, kRate, level, -70.0, 7, &clean);
    EngineFeed feed;
    MORVIK_ulma_agc* agc = OpenEngine(kRate, &feed);
    const EngineRun run = RunEngine(agc, in, kRate);
    MORVIK_ulma_agc_close(agc);
    const Figures f = Measure(in, clean, run);
    size_t settle = 0;
    for (size_t i = 0; i < run.line_gain_db.size(); ++i)
      if (std::fabs(run.line_gain_db[i] - run.line_gain_db.back()) > 2.0f) settle = i + 1;
    std::printf("level %.0f: in %.2f out %.2f clip %d jump %.2f pause %.2f final gain %.2f settle %zu\n", level, f.in_active_db,
                f.out_active_db, f.longest_full_scale, f.max_gain_jump_db, f.worst_pause_excess_db,
                run.line_gain_db.back(), settle * 20);
  }
}

}  // namespace
