// Shared analysis of accelerate and preemptive expand: pitch on the first
// channel at 4 kHz, a simple speech test against the comfort-noise energy and
// the correlation of consecutive periods. Owned by one jitter buffer and
// used on its read path (audio I/O thread); not thread-safe. The background
// noise is borrowed.
#ifndef KIVO_AUDIO_JITTER_TIME_STRETCH_H_
#define KIVO_AUDIO_JITTER_TIME_STRETCH_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/jitter/audio_multi_vector.h"
#include "audio/jitter/background_noise.h"

namespace zvmorvik {

class TimeStretch {
 public:
  enum ReturnCodes { kSuccess = 0, kSuccessLowEnergy = 1, kNoStretch = 2, kError = -1 };

  TimeStretch(int sample_rate_hz, size_t num_channels, const BackgroundNoise& background_noise);
  virtual ~TimeStretch() = default;

  TimeStretch(const TimeStretch&) = delete;
  TimeStretch& operator=(const TimeStretch&) = delete;

  // Analyses interleaved `input` and lets the subclass stretch it into
  // `output`. The length change (samples per channel) is written for
  // kSuccess and kSuccessLowEnergy, 0 otherwise.
  ReturnCodes Process(const int16_t* input, size_t input_len, bool fast_mode, AudioMultiVector* output,
                      size_t* length_change_samples);

 protected:
  virtual void SetParametersForPassiveSpeech(size_t len, int16_t* best_correlation, size_t* peak_index) const = 0;
  virtual ReturnCodes CheckCriteriaAndStretch(const int16_t* input, size_t input_length, size_t peak_index,
                                              int16_t best_correlation, bool active_speech, bool fast_mode,
                                              AudioMultiVector* output) const = 0;

  static constexpr size_t kCorrelationLen = 50;
  static constexpr size_t kLogCorrelationLen = 6;
  static constexpr size_t kMinLag = 10;
  static constexpr size_t kMaxLag = 60;
  static constexpr size_t kDownsampledLen = kCorrelationLen + kMaxLag;
  static constexpr int kCorrelationThreshold = 14746;  // 0.9 in Q14

  const int sample_rate_hz_;
  const int fs_mult_;  // sample_rate_hz_ / 8000
  const size_t num_channels_;
  const size_t master_channel_;
  const BackgroundNoise& background_noise_;
  int16_t max_input_value_;
  int16_t downsampled_input_[kDownsampledLen];
  // One extra zero after the 50 values: the single-peak fit reads it.
  int16_t auto_correlation_[kCorrelationLen + 1];
  // Period to cross-fade, reused by the stretch so it does not allocate.
  mutable AudioMultiVector temp_vector_;

 private:
  void AutoCorrelation();
  bool SpeechDetection(int32_t vec1_energy, int32_t vec2_energy, size_t peak_index, int scaling) const;

  std::vector<int16_t> master_signal_;  // first channel of a multi-channel input
};

}  // namespace zvmorvik

#endif  // KIVO_AUDIO_JITTER_TIME_STRETCH_H_
