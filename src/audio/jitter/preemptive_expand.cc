/*
 * Stretches interleaved PCM by repeating one period behind the part that was already played.
 * Process remembers the old length, rejects input that is too short and hands the rest to the
 * TimeStretch base, whose two hooks are overridden here. Those hooks read the remembered length,
 * so it must be set before the base runs.
 */
#include "audio/jitter/preemptive_expand.h"

#include <algorithm>

namespace zvmorvik {

TimeStretch::ReturnCodes PreemptiveExpand::Process(const int16_t* input, size_t input_length,
                                                   size_t old_data_length, AudioMultiVector* output,
                                                   size_t* length_change_samples) {
  old_data_length_per_channel_ = old_data_length;
  if (num_channels_ != 0 && output->Channels() != num_channels_) return kError;
  static constexpr size_t k15ms = 120;  // at 8 kHz
  // The zero test comes first because the next two conditions divide by the channel count. With
  // fs_mult_ 2 and stereo, the minimum is 239 * 2 = 478 samples per channel, or 956 interleaved.
  if (num_channels_ == 0 || input_length / num_channels_ < (2 * k15ms - 1) * static_cast<size_t>(fs_mult_) ||
      old_data_length + overlap_samples_ >= input_length / num_channels_) {
    output->PushBackInterleaved(input, input_length);
    return kError;
  }
  return TimeStretch::Process(input, input_length, false, output, length_change_samples);
}

// The subtraction is unsigned, so len must not be below the old length.
void PreemptiveExpand::SetParametersForPassiveSpeech(size_t len, int16_t* best_correlation,
                                                     size_t* peak_index) const {
  *best_correlation = 0;
  // The inserted period must fit in the new data.
  *peak_index = std::min(*peak_index, len - old_data_length_per_channel_);
}

TimeStretch::ReturnCodes PreemptiveExpand::CheckCriteriaAndStretch(const int16_t* input, size_t input_length,
                                                                   size_t peak_index, int16_t best_correlation,
                                                                   bool active_speech, bool /*fast_mode*/,
                                                                   AudioMultiVector* output) const {
  const size_t fs_mult_120 = static_cast<size_t>(fs_mult_ * 120);
  // Strong correlation with at least 15 ms of new data, or no speech.
  if ((best_correlation > kCorrelationThreshold && old_data_length_per_channel_ <= fs_mult_120) ||
      !active_speech) {
    // Played samples stay untouched even when the old part exceeds 15 ms, which only the no-speech
    // case allows. Mono example with fs_mult_ 1, old 80, period 50, input 240: samples 0-169 are
    // copied, 70-119 are faded over 120-169, then 120-239 follow, giving 290. The fade ends on
    // sample 119, so 120 continues without a jump.
    const size_t unmodified_length = std::max(old_data_length_per_channel_, fs_mult_120);
    // Keep the first part plus one period, cross-fade the period that ends at
    // the kept length onto its end, then append everything from there.
    output->PushBackInterleaved(input, (unmodified_length + peak_index) * num_channels_);
    AudioMultiVector& temp_vector = temp_vector_;
    temp_vector.Clear();
    temp_vector.PushBackInterleaved(&input[(unmodified_length - peak_index) * num_channels_],
                                    peak_index * num_channels_);
    output->CrossFade(temp_vector, peak_index);
    output->PushBackInterleaved(&input[unmodified_length * num_channels_],
                                input_length - unmodified_length * num_channels_);
    return active_speech ? kSuccess : kSuccessLowEnergy;
  }
  // Declining to stretch still passes the whole input on, so no audio is lost.
  output->PushBackInterleaved(input, input_length);
  return kNoStretch;
}

PreemptiveExpand* PreemptiveExpandFactory::Create(int sample_rate_hz, size_t num_channels,
                                                  const BackgroundNoise& background_noise,
                                                  size_t overlap_samples) const {
  return new PreemptiveExpand(sample_rate_hz, num_channels, background_noise, overlap_samples);
}

}  // namespace zvmorvik
