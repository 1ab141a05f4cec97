// Talker signals and listening figures for the gain-control tests and
// benchmark: the two checked-in speech recordings scaled to a chosen active
// level with seeded low-level noise under them, and a driver that runs the
// gain-control engine over a signal in 20 ms frames the way the voice
// pipeline configures it. Header-only so the benchmark can share it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "dsp/agc/ulma_agc.h"
#include "support/test_signals.h"

#ifndef KIVO_AGC_DATA_DIR
#define KIVO_AGC_DATA_DIR KIVO_TESTS_SOURCE_DIR "/dsp/data"
#endif

namespace kivo::agc_test {

using kivo::test::Pcm;

inline constexpr int kFrameMs = 20;

inline int FrameLength(int rate) { return rate * kFrameMs / 1000; }

// Both recordings back to back (20 s) at `rate`.
inline Pcm LoadTalkers(int rate) {
  Pcm all;
  for (const char* name : {"speech_voice1_16k.wav", "speech_voice2_16k.wav"}) {
    Pcm pcm;
    int file_rate = 0, channels = 0;
    const std::string path = std::string(KIVO_AGC_DATA_DIR) + "/" + name;
    if (!kivo::test::ReadWav(path, &pcm, &file_rate, &channels) || channels != 1) return {};
    pcm = kivo::test::Resample(pcm, file_rate, rate, 1);
    all.insert(all.end(), pcm.begin(), pcm.end());
  }
  return all;
}

inline double FramePowerDb(const int16_t* x, int n) {
  double p = 0;
  for (int i = 0; i < n; ++i) p += static_cast<double>(x[i]) * x[i];
  p /= n;
  return 10.0 * std::log10(p / (32768.0 * 32768.0) + 1e-20);
}

// Power of a frame with its mean removed: the engine's DC remover may leave a
// small inaudible offset in quiet frames, which says nothing about the noise
// a listener hears.
inline double FrameAcPower(const int16_t* x, int n) {
  double mean = 0;
  for (int i = 0; i < n; ++i) mean += x[i];
  mean /= n;
  double p = 0;
  for (int i = 0; i < n; ++i) p += (x[i] - mean) * (x[i] - mean);
  return p;
}

// Frames (20 ms) of the clean talker that carry speech: within 30 dB of the
// loudest frame.
inline std::vector<bool> ActiveFrames(const Pcm& clean, int rate) {
  const int fl = FrameLength(rate);
  const size_t frames = clean.size() / fl;
  std::vector<double> db(frames);
  double top = -200;
  for (size_t f = 0; f < frames; ++f) top = std::max(top, db[f] = FramePowerDb(&clean[f * fl], fl));
  std::vector<bool> active(frames);
  for (size_t f = 0; f < frames; ++f) active[f] = db[f] > top - 30.0;
  return active;
}

// Active level (dB of the mean power over active frames), from frame `from`.
inline double ActiveLevelDb(const Pcm& x, const std::vector<bool>& active, int rate, size_t from = 0) {
  const int fl = FrameLength(rate);
  double p = 0;
  size_t count = 0;
  for (size_t f = from; f < active.size() && (f + 1) * fl <= x.size(); ++f) {
    if (!active[f]) continue;
    for (int i = 0; i < fl; ++i) p += static_cast<double>(x[f * fl + i]) * x[f * fl + i];
    count += fl;
  }
  return count == 0 ? -200.0 : 10.0 * std::log10(p / count / (32768.0 * 32768.0));
}

// Talker at an active level of `level_db` with seeded white noise at
// `noise_db` RMS underneath; `clean` receives the scaled speech alone.
inline Pcm MakeTalker(const Pcm& speech, int rate, double level_db, double noise_db, uint32_t seed, Pcm* clean) {
  const std::vector<bool> active = ActiveFrames(speech, rate);
  const double gain = std::pow(10.0, (level_db - ActiveLevelDb(speech, active, rate)) / 20.0);
  const Pcm noise = kivo::test::MakeNoise(rate, static_cast<double>(speech.size()) / rate, noise_db, seed);
  Pcm out(speech.size());
  if (clean) clean->resize(speech.size());
  for (size_t i = 0; i < speech.size(); ++i) {
    const double s = speech[i] * gain;
    if (clean) (*clean)[i] = static_cast<int16_t>(std::clamp(std::lround(s), -32768L, 32767L));
    out[i] = static_cast<int16_t>(std::clamp(std::lround(s + noise[i]), -32768L, 32767L));
  }
  return out;
}

// What the voice pipeline's parameter callback hands the engine.
struct EngineFeed {
  int32_t agc_setting = 1;
  float render_db = -90.0f;
  float noise_db = -70.0f;
  int32_t ns_mode = 0;
  int32_t start[5] = {-1, -1, -1, -1, -1};
  int16_t* tap8k = nullptr;
  int calls = 0;
};

inline int32_t FeedCallback(void* user, int32_t* setting, int32_t* ns_mode, float* /*capture*/, float* render,
                            float* noise, int32_t* start, int16_t** /*copy8k*/, int16_t** tap8k, float* /*gain*/) {
  auto* f = static_cast<EngineFeed*>(user);
  ++f->calls;
  *setting = f->agc_setting;
  *ns_mode = f->ns_mode;
  *render = f->render_db;
  *noise = f->noise_db;
  std::copy(f->start, f->start + 5, start);
  *tap8k = f->tap8k;
  return 0;
}

// The engine configured as the default voice processor does: 9 dB maximum
// gain, 4 dB initial gain.
inline MORVIK_ulma_agc* OpenEngine(int rate, EngineFeed* feed) {
  MORVIK_ulma_agc* agc = MORVIK_ulma_agc_open(rate, 1);
  if (agc == nullptr) return nullptr;
  MORVIK_ulma_agc_ctrl(agc, 400, feed);
  MORVIK_ulma_agc_ctrl(agc, 401, reinterpret_cast<void*>(&FeedCallback));
  float max_gain = 9.0f, init_gain = 4.0f;
  MORVIK_ulma_agc_ctrl(agc, 44, &max_gain);
  MORVIK_ulma_agc_ctrl(agc, 43, &init_gain);
  return agc;
}

struct EngineRun {
  Pcm out;
  std::vector<float> line_gain_db;  // gain the stage applied to each frame
};

inline EngineRun RunEngine(MORVIK_ulma_agc* agc, const Pcm& in, int rate) {
  EngineRun run;
  run.out = in;
  const int fl = FrameLength(rate);
  for (size_t pos = 0; pos + fl <= run.out.size(); pos += fl) {
    float g = 0.0f;
    MORVIK_ulma_agc_ctrl(agc, 218, &g);  // the gain this frame will get
    run.line_gain_db.push_back(g);
    MORVIK_ulma_agc_run(agc, &run.out[pos], fl);
  }
  return run;
}

// Longest run of samples at ±32767 / -32768.
inline int LongestFullScaleRun(const Pcm& x) {
  int best = 0, run = 0;
  for (int16_t v : x) {
    run = (v >= 32767 || v <= -32767) ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

}  // namespace kivo::agc_test
