// Lengthens decoded audio by one pitch period inserted after the part that
// has already been played out. Owned by one jitter buffer and used on its
// read path (audio I/O thread); not thread-safe.
#ifndef KIVO_AUDIO_JITTER_PREEMPTIVE_EXPAND_H_
#define KIVO_AUDIO_JITTER_PREEMPTIVE_EXPAND_H_

#include <cstddef>
#include <cstdint>

#include "audio/jitter/time_stretch.h"

namespace zvmorvik {

class PreemptiveExpand : public TimeStretch {
 public:
  PreemptiveExpand(int sample_rate_hz, size_t num_channels, const BackgroundNoise& background_noise,
                   size_t overlap_samples)
      : TimeStretch(sample_rate_hz, num_channels, background_noise),
        old_data_length_per_channel_(0),
        overlap_samples_(overlap_samples) {}

  // old_data_length: samples per channel at the start of `input` that were
  // already played. Needs 239 * fs_mult samples per channel and an old part
  // shorter than that minus the overlap; otherwise -1 with the input
  // appended unchanged.
  ReturnCodes Process(const int16_t* input, size_t input_length, size_t old_data_length, AudioMultiVector* output,
                      size_t* length_change_samples);

 protected:
  void SetParametersForPassiveSpeech(size_t len, int16_t* best_correlation, size_t* peak_index) const override;
  ReturnCodes CheckCriteriaAndStretch(const int16_t* input, size_t input_length, size_t peak_index,
                                      int16_t best_correlation, bool active_speech, bool fast_mode,
                                      AudioMultiVector* output) const override;

 private:
  size_t old_data_length_per_channel_;
  size_t overlap_samples_;
};

class PreemptiveExpandFactory {
 public:
  PreemptiveExpandFactory() = default;
  virtual ~PreemptiveExpandFactory() = default;
  // A new PreemptiveExpand owned by the caller.
  virtual PreemptiveExpand* Create(int sample_rate_hz, size_t num_channels, const BackgroundNoise& background_noise,
                                   size_t overlap_samples) const;
};

}  // namespace zvmorvik

#endif  // KIVO_AUDIO_JITTER_PREEMPTIVE_EXPAND_H_
