// VolumeDigitalProcessor: the boost-compressor-limiter stage that software
// volumes above 100 run after their linear gain. It keeps a level envelope
// and a smoothed gain between frames, so consecutive frames join without
// steps; a change of sample rate or channel count restarts both.
// Not synchronised: its owner (VolumeController) calls it under its mutex.
// Steady-state processing does not allocate: the work buffers grow to the
// largest frame seen and are reused.
#pragma once

#include <cstdint>

#include "base/buffer/zv_buffer.h"

namespace zvmorvik {
class AudioFrame;
}

namespace zvmorvik::audio {

// Gain curve of the compressor with its smoothing (after InitAPI).
struct DynamicMonoChannelMemory {
  static constexpr int kMaxPoints = 8;
  float smoothed_gain = 1.0f;  // linear, carried between frames
  float last_target = 1.0f;    // linear
  int num_points = 0;
  float x_db[kMaxPoints] = {};  // curve input levels
  float y_db[kMaxPoints] = {};  // curve output levels
  float slope_below = 1.0f;     // output = slope × input below the first point
  float intercept_db = -3.0f;   // line above the last point passes (0, intercept)
  bool limiter_on = true;
  float attack_ms = 1.0f;
  float release_ms = 130.0f;
  int32_t sample_rate = 0;
  // Derived by DynamicCalcuAPI: num_points + 1 segments.
  float gain_slope[kMaxPoints + 1] = {};
  float gain_offset[kMaxPoints + 1] = {};
  float limit_level_db = -1.0f;  // -1: no limit
  float attack1 = 0.5f, attack2 = 0.5f;    // a and 1 - a of the attack
  float release1 = 0.5f, release2 = 0.5f;  // a and 1 - a of the release
};

// Peak envelope in dB relative to 32768.
struct LevelChannelMemory {
  float envelope_db = -150.0f;
  float fall_db_per_sample = 0.0f;
};

class VolumeDigitalProcessor {
 public:
  VolumeDigitalProcessor();
  VolumeDigitalProcessor(const VolumeDigitalProcessor&) = delete;
  VolumeDigitalProcessor& operator=(const VolumeDigitalProcessor&) = delete;

  // Boosts the frame's 16-bit samples by 10^((boost + 1) / 40) (boost =
  // volume - 100, 1..50) and compresses them so they do not clip hard.
  // Frames without a format, or of more than two channels, pass unchanged.
  void ApplyDigitalVolume(AudioFrame* frame, int boost);

  // Loads the constants for the stored format and restarts the envelope and
  // the gain smoothing.
  void InitAPI();
  // Grows the work buffers to hold `samples` samples.
  void CheckBuffer(int samples);
  // Envelope (dB) per sample (mono) or per pair (stereo) into `levels`;
  // `count` is the number of samples.
  void LevelRunAPIIntin(LevelChannelMemory* state, const int32_t* samples, int count, float* levels);
  // Gain from the envelope, smoothing, and the output samples.
  void DynamicRunAPIIntinsout(DynamicMonoChannelMemory* state, const int32_t* samples, const float* levels,
                              int count, int16_t* out);
  static void DynamicCalcuAPI(DynamicMonoChannelMemory* state);
  // Smooths `target` into `smoothed` (count values), carrying *state.
  static void GaindToGain(const float* target, float* smoothed, float* state, float* last_target,
                          float attack1, float attack2, float release1, float release2, int count);

  // 20 log10(i / 32768) for i = 0..32768 (entry 0 is minus infinity),
  // filled once for all processors.
  static const float* DbShortTable();

  // For tests.
  uint32_t channels() const { return channels_; }
  uint32_t sample_rate() const { return sample_rate_; }
  bool set_up() const { return set_up_; }
  int init_count() const { return init_count_; }
  const DynamicMonoChannelMemory& dynamic_state() const { return dynamic_; }
  const LevelChannelMemory& level_state() const { return level_; }

 private:
  uint32_t channels_ = 0;
  uint32_t sample_rate_ = 0;
  DynamicMonoChannelMemory dynamic_;
  LevelChannelMemory level_;
  float level_release_ms_ = 250.0f;
  bool set_up_ = false;
  int init_count_ = 0;
  ZVBuffer boosted_;      // int32 per sample
  ZVBuffer level_db_;     // float per sample
  ZVBuffer gain_db_;      // float per sample
  ZVBuffer target_gain_;  // float per sample
  ZVBuffer smooth_gain_;  // float per sample
};

}  // namespace zvmorvik::audio
