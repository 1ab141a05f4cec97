/*
 * Samples go through a peak scan into two running peaks. One becomes a level whenever a period
 * fills and then fades; the other belongs to a longer window that the reading side closes when it
 * polls. SetCalParams sets both lengths, and the overload that takes a format calls it after Reset
 * when the format changes. The feeder owns the plain fields; what the reader shares is atomic.
 */
#include "audio/engine/zvc_volume_level_s16.h"

#include "audio/engine/pcm_utils.h"

namespace zvmorvik::audio {
namespace {

// Band of a peak p, indexed by p / 1000.
constexpr int kBand[33] = {0, 1, 2, 3, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 6, 7, 7,
                           7, 7, 8, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
// Band edges in thousands of sample value.
constexpr int kEdge[11] = {0, 1, 2, 3, 4, 6, 10, 15, 19, 22, 32};

}  // namespace

uint32_t zvg_max_abs_value_s16(const int16_t* samples, size_t count) {
  if (samples == nullptr) return 0;
  // Eight lanes at a time: the compiler vectorises this loop.
  uint32_t peak = 0;
  for (size_t i = 0; i < count; ++i) {
    const int32_t v = samples[i];
    // The negation is done in 32 bits because -32768 has no positive counterpart in int16_t.
    const uint32_t a = static_cast<uint32_t>(v < 0 ? -v : v);
    peak = a > peak ? a : peak;
  }
  return peak > 32767 ? 32767 : peak;
}

ZVCVolumeLevelS16::ZVCVolumeLevelS16() { Reset(); }

void ZVCVolumeLevelS16::Reset() {
  sample_rate_ = 48000;
  channels_ = 1;
  level_.store(0, std::memory_order_relaxed);
  peak_ = 0;
  period_count_ = 0;
  period_ = 0;
  two_second_peak_.store(0, std::memory_order_relaxed);
  window_peak_.store(0, std::memory_order_relaxed);
  window_count_.store(0, std::memory_order_relaxed);
  window_.store(0, std::memory_order_relaxed);
}

void ZVCVolumeLevelS16::SetCalParams(unsigned sample_rate, unsigned channels) {
  sample_rate_ = sample_rate;
  channels_ = channels;
  period_ = zvg_convert_ms_to_samples(60, static_cast<int>(sample_rate), static_cast<int>(channels));
  window_.store(zvg_convert_ms_to_samples(2000, static_cast<int>(sample_rate), static_cast<int>(channels)),
                std::memory_order_relaxed);
}

int ZVCVolumeLevelS16::CalculateLevel(const int16_t* samples, unsigned count) {
  if (samples == nullptr || count == 0) return 0;
  const uint32_t m = zvg_max_abs_value_s16(samples, count);
  if (m > peak_) peak_ = static_cast<uint16_t>(m);

  int level = 0;
  period_count_ += count;
  if (period_count_ >= period_) {
    // Samples beyond the period are not carried over; a long call counts as one period.
    period_count_ = 0;
    const int b = kBand[peak_ / 1000];
    const int lo = kEdge[b];
    const int hi = kEdge[b + 1];
    // Ten points per band, linear between its edges: a peak of 12000 is in band 6 (10 to 15),
    // giving 60 + (120 - 100) / 5 = 64.
    level = 10 * b + (peak_ / 100 - 10 * lo) / (hi - lo);
    if (static_cast<uint32_t>(level) > level_.load(std::memory_order_relaxed)) {
      level_.store(static_cast<uint32_t>(level), std::memory_order_relaxed);
    }
    // A quarter of the peak seeds the next period, so silence lowers the meter in steps: 12000
    // leaves 3000, which reads 30.
    peak_ = static_cast<uint16_t>(peak_ >> 2);
  }

  if (m > window_peak_.load(std::memory_order_relaxed)) {
    window_peak_.store(static_cast<uint16_t>(m), std::memory_order_relaxed);
  }
  window_count_.fetch_add(count, std::memory_order_relaxed);
  return level;
}

int ZVCVolumeLevelS16::CalculateLevel(unsigned sample_rate, unsigned channels, const int16_t* samples,
                                      unsigned bytes) {
  if (sample_rate != sample_rate_ || channels != channels_) {
    Reset();
    SetCalParams(sample_rate, channels);
  }
  return CalculateLevel(samples, bytes / 2);
}

int ZVCVolumeLevelS16::GetVolumeLevel() {
  // One atomic step, so a level stored between a read and a clear cannot be wiped unread.
  return static_cast<int>(level_.exchange(0, std::memory_order_relaxed));
}

int ZVCVolumeLevelS16::GetMaxEnergyPer2Seconds() {
  // The window closes only here, so with slow polling it spans more than two seconds.
  if (window_count_.load(std::memory_order_relaxed) >= window_.load(std::memory_order_relaxed)) {
    window_count_.store(0, std::memory_order_relaxed);
    two_second_peak_.store(window_peak_.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
  }
  return two_second_peak_.load(std::memory_order_relaxed);
}

}  // namespace zvmorvik::audio
