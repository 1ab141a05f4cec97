// Shortens decoded audio by one pitch period (several in fast mode) with an
// overlap-add of two consecutive periods. Owned by one jitter buffer and used
// on its read path (audio I/O thread); not thread-safe.
#ifndef KIVO_AUDIO_JITTER_ACCELERATE_H_
#define KIVO_AUDIO_JITTER_ACCELERATE_H_

#include <cstddef>
#include <cstdint>

#include "audio/jitter/time_stretch.h"

namespace zvmorvik {

class Accelerate : public TimeStretch {
 public:
  Accelerate(int sample_rate_hz, size_t num_channels, const BackgroundNoise& background_noise)
      : TimeStretch(sample_rate_hz, num_channels, background_noise) {}

  // Needs 239 * fs_mult samples per channel (about 30 ms); shorter input, no
  // channels or an output of another channel count give -1 with the input
  // appended unchanged (not for the channel mismatch) and no length change.
  // Fast mode removes only as many periods as the input holds after its
  // first 15 ms, so any length that passes the check is safe.
  ReturnCodes Process(const int16_t* input, size_t input_length, bool fast_accelerate, AudioMultiVector* output,
                      size_t* length_change_samples);

 protected:
  void SetParametersForPassiveSpeech(size_t len, int16_t* best_correlation, size_t* peak_index) const override;
  ReturnCodes CheckCriteriaAndStretch(const int16_t* input, size_t input_length, size_t peak_index,
                                      int16_t best_correlation, bool active_speech, bool fast_mode,
                                      AudioMultiVector* output) const override;
};

class AccelerateFactory {
 public:
  AccelerateFactory() = default;
  virtual ~AccelerateFactory() = default;
  // A new Accelerate owned by the caller.
  virtual Accelerate* Create(int sample_rate_hz, size_t num_channels, const BackgroundNoise& background_noise) const;
};

}  // namespace zvmorvik

#endif  // KIVO_AUDIO_JITTER_ACCELERATE_H_
