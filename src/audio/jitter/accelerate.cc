#include "audio/jitter/accelerate.h"

#include <algorithm>

namespace zvmorvik {

TimeStretch::ReturnCodes Accelerate::Process(const int16_t* input, size_t input_length, bool fast_accelerate,
                                             AudioMultiVector* output, size_t* length_change_samples) {
  if (num_channels_ != 0 && output->Channels() != num_channels_) return kError;
  static constexpr size_t k15ms = 120;  // at 8 kHz
  if (num_channels_ == 0 || input_length / num_channels_ < (2 * k15ms - 1) * static_cast<size_t>(fs_mult_)) {
    output->PushBackInterleaved(input, input_length);
    return kError;
  }
  return TimeStretch::Process(input, input_length, fast_accelerate, output, length_change_samples);
}

void Accelerate::SetParametersForPassiveSpeech(size_t /*len*/, int16_t* best_correlation,
                                               size_t* /*peak_index*/) const {
  *best_correlation = 0;  // the correlation does not matter without speech
}

TimeStretch::ReturnCodes Accelerate::CheckCriteriaAndStretch(const int16_t* input, size_t input_length,
                                                             size_t peak_index, int16_t best_correlation,
                                                             bool active_speech, bool fast_mode,
                                                             AudioMultiVector* output) const {
  const int correlation_threshold = fast_mode ? 8192 : kCorrelationThreshold;
  if (best_correlation > correlation_threshold || !active_speech) {
    const size_t fs_mult_120 = static_cast<size_t>(fs_mult_ * 120);
    // Fast mode removes as many whole periods as fit in 15 ms and in what
    // the input holds after its first 15 ms (an input just above the length
    // minimum has less than 15 ms there).
    if (fast_mode) {
      const size_t per_channel = input_length / num_channels_;
      const size_t after = per_channel > fs_mult_120 ? per_channel - fs_mult_120 : 0;
      const size_t room = std::min(fs_mult_120, after);
      if (peak_index <= room) peak_index = (room / peak_index) * peak_index;
    }
    if (fs_mult_120 + peak_index > input_length / num_channels_) {
      output->PushBackInterleaved(input, input_length);
      return kNoStretch;  // the period does not fit behind the first 15 ms
    }
    // 0..15 ms unchanged, the next period cross-faded onto its end, then the rest.
    output->PushBackInterleaved(input, fs_mult_120 * num_channels_);
    AudioMultiVector& temp_vector = temp_vector_;
    temp_vector.Clear();
    temp_vector.PushBackInterleaved(&input[fs_mult_120 * num_channels_], peak_index * num_channels_);
    output->CrossFade(temp_vector, peak_index);
    output->PushBackInterleaved(&input[(fs_mult_120 + peak_index) * num_channels_],
                                input_length - (fs_mult_120 + peak_index) * num_channels_);
    return active_speech ? kSuccess : kSuccessLowEnergy;
  }
  output->PushBackInterleaved(input, input_length);
  return kNoStretch;
}

Accelerate* AccelerateFactory::Create(int sample_rate_hz, size_t num_channels,
                                      const BackgroundNoise& background_noise) const {
  return new Accelerate(sample_rate_hz, num_channels, background_noise);
}

}  // namespace zvmorvik
