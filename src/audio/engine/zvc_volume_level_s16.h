// ZVCVolumeLevelS16: level meter of 16-bit PCM. Gives a level 0..100 once
// per 60 ms period (the highest since it was last read is kept) and the peak
// sample of the last completed two-second window. Not synchronised: one
// owner feeds it (under its lock or on its thread); the read side may be
// polled from elsewhere, accepting a value one frame old.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zvmorvik::audio {

// Largest absolute value of `count` samples, -32768 counted as 32768, capped
// at 32767; 0 for no samples.
uint32_t zvg_max_abs_value_s16(const int16_t* samples, size_t count);

class ZVCVolumeLevelS16 {
 public:
  ZVCVolumeLevelS16();
  virtual ~ZVCVolumeLevelS16() = default;

  // 48000 Hz, 1 channel, every count and peak 0.
  void Reset();
  // Period := 60 ms and window := 2000 ms of samples (all channels) of this
  // format; counts and peaks stay.
  void SetCalParams(unsigned sample_rate, unsigned channels);
  // The level of the period this call completes, else 0.
  int CalculateLevel(const int16_t* samples, unsigned count);
  // Restarts the meter first when the format differs from the stored one.
  int CalculateLevel(unsigned sample_rate, unsigned channels, const int16_t* samples, unsigned bytes);
  // The highest level since the last call; resets it to 0.
  int GetVolumeLevel();
  // Peak of the last completed two-second window (0..32767).
  int GetMaxEnergyPer2Seconds();

 private:
  uint32_t sample_rate_ = 48000;
  uint32_t channels_ = 1;
  // The read side (GetVolumeLevel, GetMaxEnergyPer2Seconds) may run on
  // another thread than the feeder: what both sides touch is atomic
  // (relaxed; a value one frame old is fine).
  std::atomic<uint32_t> level_{0};
  uint16_t peak_ = 0;
  uint64_t period_count_ = 0;
  uint64_t period_ = 0;
  std::atomic<uint16_t> two_second_peak_{0};
  std::atomic<uint16_t> window_peak_{0};
  std::atomic<uint64_t> window_count_{0};
  std::atomic<uint64_t> window_{0};
};

}  // namespace zvmorvik::audio
