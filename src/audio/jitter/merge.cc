/*
 * Splices newly decoded audio onto the concealment that was playing while packets were absent.
 * Process first has the old, still unplayed samples extended with one concealment period, repeated
 * to a fixed minimum length. It then matches the energy of the new data to that signal, searches a
 * 4 kHz copy of both for the lag where they line up, and cross-fades there. The two downsampled
 * arrays are shared state: Downsample fills them and CorrelateAndPeakSearch reads them, so these
 * run in that order. The output starts at the sync buffer's play position, so its first part
 * overwrites the samples borrowed from there.
 */
#include "audio/jitter/merge.h"

#include <algorithm>
#include <cstring>

#include "audio/jitter/dsp_helper.h"
#include "audio/jitter/signal_processing_library.h"

namespace zvmorvik {
namespace {

// Right shift that keeps a sum of n squares below 2^31.
int EnergyShift(const int16_t* x, size_t n) {
  // The square is held in 64 bits and n must not be zero, since it divides. With n = 64 and a
  // sample of -32768, 2^30 / 33554431 gives 32, which has six significant bits, so the shift is 6
  // and the sum is at most 64 * 2^24 = 2^30.
  int64_t max_square = 0;
  for (size_t i = 0; i < n; ++i) max_square = std::max<int64_t>(max_square, int64_t{x[i]} * x[i]);
  const int64_t factor = max_square / (INT32_MAX / static_cast<int64_t>(n));
  return factor == 0 ? 0 : 32 - WebRtcSpl_CountLeadingZeros32(static_cast<uint32_t>(factor));
}

}  // namespace

// fs_hz must be at least 8000, because fs_mult_ is a divisor later on. At 16000 Hz fs_mult_ is 2
// and timestamps_per_call_ is 160, which is 10 ms. The multi-channel vectors are sized from
// num_channels_, which is declared before them and is never zero.
Merge::Merge(int fs_hz, size_t num_channels, Expand* expand, SyncBuffer* sync_buffer)
    : fs_hz_(fs_hz),
      num_channels_(num_channels == 0 ? 1 : num_channels),
      fs_mult_(fs_hz / 8000),
      timestamps_per_call_(static_cast<size_t>(fs_hz / 100)),
      expand_(expand),
      sync_buffer_(sync_buffer),
      expanded_downsampled_{},
      input_downsampled_{},
      expanded_(num_channels_),
      input_vector_(num_channels_),
      expanded_temp_(num_channels_) {
  temp_data_.reserve(4 * kMaxOldLength);
}

Merge::~Merge() = default;

size_t Merge::Process(int16_t* input, size_t input_length, int16_t* external_mute_factor_array,
                      AudioMultiVector* output) {
  // Nothing decoded (or a mismatched layout): leave the buffers as they are.
  if (output->Channels() != num_channels_ || sync_buffer_->Channels() != num_channels_ ||
      input_length < num_channels_) {
    output->Clear();
    return 0;
  }
  // old_length counts the unplayed samples borrowed from the sync buffer. The same number is given
  // back at the end, so it must not change in between.
  size_t old_length;
  size_t expand_period;
  const size_t expanded_length = GetExpandedSignal(&old_length, &expand_period);

  input_vector_.Clear();
  input_vector_.PushBackInterleaved(input, input_length);
  const size_t input_length_per_channel = input_vector_.Size();

  size_t best_correlation_index = 0;
  size_t output_length = 0;
  input_channel_.resize(input_length_per_channel);
  expanded_channel_.resize(expanded_length);
  output->Clear();

  for (size_t channel = 0; channel < num_channels_; ++channel) {
    input_vector_[channel].CopyTo(input_length_per_channel, 0, input_channel_.data());
    expanded_[channel].CopyTo(expanded_length, 0, expanded_channel_.data());

    // The level is measured on the untouched input, before the ramp below rewrites input_channel_
    // in place.
    const int16_t new_mute_factor =
        SignalScaling(input_channel_.data(), input_length_per_channel, expanded_channel_.data());
    // Both factors are Q14, so 8192 (half) times 8192 gives 4096 (a quarter). The new data may
    // start louder than that if its energy allows, but not above 16384, which is unity.
    int16_t* external_mute_factor = &external_mute_factor_array[channel];
    *external_mute_factor = static_cast<int16_t>((*external_mute_factor * expand_->MuteFactor(channel)) >> 14);
    if (new_mute_factor > *external_mute_factor) *external_mute_factor = std::min<int16_t>(new_mute_factor, 16384);

    if (channel == 0) {
      // The lag is searched on the first channel and applied to all.
      Downsample(input_channel_.data(), input_length_per_channel, expanded_channel_.data(), expanded_length);
      // One lag for all channels keeps them aligned with each other and gives each the same output
      // length, which is why the output is sized only once, on channel 0.
      best_correlation_index = CorrelateAndPeakSearch(old_length, input_length_per_channel, expand_period);
    }

    // temp_data_ holds the expanded signal up to the lag, followed by room for the whole input.
    // decoded_output points at the place where the input begins.
    temp_data_.resize(input_length_per_channel + best_correlation_index);
    int16_t* decoded_output = temp_data_.data() + best_correlation_index;

    // The overlap may not run past the end of either signal. At 16 kHz the cap is 120 samples;
    // with 404 expanded samples, a lag of 300 and 320 input samples, 104 remain.
    size_t interpolation_length = std::min(kMaxCorrelationLength * static_cast<size_t>(fs_mult_),
                                           expanded_length > best_correlation_index
                                               ? expanded_length - best_correlation_index
                                               : size_t{0});
    interpolation_length = std::min(interpolation_length, input_length_per_channel);
    // At 8 kHz the slope brings a factor from zero to unity in about 250 samples, and the division
    // by fs_mult_ keeps that time the same at higher rates. The ramp continues from the overlap
    // into the rest of the input, and the factor reached stays in the caller's array for the next
    // call.
    if (*external_mute_factor < 16384) {
      // Ramp the new data in from the mute factor (Q20 slope 4194 / fs_mult).
      const int increment = 4194 / fs_mult_;
      *external_mute_factor = static_cast<int16_t>(
          DspHelper::RampSignal(input_channel_.data(), interpolation_length, *external_mute_factor, increment));
      DspHelper::UnmuteSignal(&input_channel_[interpolation_length], input_length_per_channel - interpolation_length,
                              external_mute_factor, increment, &decoded_output[interpolation_length]);
    } else {
      std::memmove(&decoded_output[interpolation_length], &input_channel_[interpolation_length],
                   sizeof(int16_t) * (input_length_per_channel - interpolation_length));
    }

    // Overlap-add the expanded signal from the best lag with the new data.
    const int16_t increment = static_cast<int16_t>(16384 / (interpolation_length + 1));
    // Dividing by the length plus one keeps both ends of the fade off the extremes. For 60 samples
    // the step is 268, the expanded signal starts at weight 16116, and 36 is left after the last
    // step.
    int16_t mute_factor = static_cast<int16_t>(16384 - increment);
    std::memmove(temp_data_.data(), expanded_channel_.data(),
                 sizeof(int16_t) * std::min(best_correlation_index, expanded_length));
    if (best_correlation_index > expanded_length) {
      std::fill(temp_data_.begin() + static_cast<long>(expanded_length),
                temp_data_.begin() + static_cast<long>(best_correlation_index), int16_t{0});
    }
    // A lag at or past the end of the expanded signal leaves no overlap. The new data then starts
    // directly after the copied samples or the zero fill.
    if (interpolation_length > 0) {
      DspHelper::CrossFade(&expanded_channel_[best_correlation_index], input_channel_.data(), interpolation_length,
                           &mute_factor, increment, decoded_output);
    }

    output_length = best_correlation_index + input_length_per_channel;
    if (channel == 0) output->AssertSize(output_length);
    (*output)[channel].OverwriteAt(temp_data_.data(), output_length, 0);
  }

  // Give the first old_length samples back to the sync buffer.
  sync_buffer_->ReplaceAtIndex(*output, old_length, sync_buffer_->next_index());
  // The caller gets only what follows the borrowed part, as those samples now sit in the sync
  // buffer again.
  output->PopFront(old_length);
  return output_length > old_length ? output_length - old_length : 0;
}

// The count is interleaved: 10 ms of stereo at 48 kHz is 480 * 2 = 960.
size_t Merge::RequiredFutureSamples() { return timestamps_per_call_ * num_channels_; }

// Builds the signal to merge with: unplayed samples first, then concealment that continues them.
// The old length is read before Expand runs and is capped, so 1500 unplayed samples become 1260
// and length_diff is 240.
size_t Merge::GetExpandedSignal(size_t* old_length, size_t* expand_period) {
  *old_length = sync_buffer_->FutureLength();
  expand_->SetParametersForMergeAfterExpand();
  if (*old_length >= kMaxOldLength) {
    // Keep the first 1260 samples; the rest become zeros moved past the
    // play position (all of it is concealment anyway).
    const size_t length_diff = *old_length - kMaxOldLength;
    sync_buffer_->InsertZerosAtIndex(length_diff, sync_buffer_->next_index());
    *old_length = kMaxOldLength;
  }

  expanded_temp_.Clear();
  expand_->Process(&expanded_temp_);
  *expand_period = expanded_temp_.Size();

  expanded_.Clear();
  if (*old_length > 0) expanded_.PushBackFromIndex(*sync_buffer_, sync_buffer_->next_index());
  // Repeat the expand period to get enough to correlate (not interpolate) with.
  const size_t required_length = static_cast<size_t>((120 + 80 + 2) * fs_mult_);
  // The minimum is enough for Downsample to produce its 100 values at each supported rate. At 16
  // kHz it is 404: 250 old samples plus periods of 200 grow to 450, and the last 46 are dropped.
  // An empty period is excluded because the loop would never end.
  if (expanded_.Size() < required_length && expanded_temp_.Size() > 0) {
    while (expanded_.Size() < required_length) expanded_.PushBack(expanded_temp_);
    expanded_.PopBack(expanded_.Size() - required_length);
  }
  // Longer old data is used whole so that a late best lag stays inside it.
  return std::max(required_length, expanded_.Size());
}

int16_t Merge::SignalScaling(const int16_t* input, size_t input_length, const int16_t* expanded_signal) const {
  // Energies are compared over the first 8 ms at most. An empty input returns unity here, before
  // EnergyShift would divide by its length.
  const size_t n = std::min(static_cast<size_t>(64 * fs_mult_), input_length);
  if (n == 0) return 16384;
  // The shift comes from the true largest square: a 16-bit maximum of
  // |-32768| saturates to 32767 and would leave the energy sum 2^31, which
  // wraps negative.
  const int expanded_shift = EnergyShift(expanded_signal, n);
  int32_t energy_expanded = WebRtcSpl_DotProductWithScale(expanded_signal, expanded_signal, n, expanded_shift);
  const int input_shift = EnergyShift(input, n);
  int32_t energy_input = WebRtcSpl_DotProductWithScale(input, input, n, input_shift);

  // Same Q-domain for both.
  if (input_shift > expanded_shift) {
    energy_expanded = energy_expanded >> (input_shift - expanded_shift);
  } else {
    energy_input = energy_input >> (expanded_shift - input_shift);
  }

  // Silent new data (nothing to divide by) keeps the unity factor.
  if (energy_input > energy_expanded && energy_input > 0) {
    // Normalising leaves the input energy with 14 significant bits, and the extra 14 on the other
    // energy makes the quotient Q14. A further 14 bits before the root give a Q14 result. For
    // energies 2^20 and 2^18 the shift is -7, the quotient is 2^25 / 2^13 = 4096, and the root of
    // 2^26 is 8192, half amplitude for a quarter of the energy.
    const int temp_shift = WebRtcSpl_NormW32(energy_input) - 17;
    energy_input = WebRtcSpl_ShiftW32(energy_input, temp_shift);
    energy_expanded = WebRtcSpl_ShiftW32(energy_expanded, temp_shift + 14);
    return static_cast<int16_t>(WebRtcSpl_SqrtFloor(WebRtcSpl_ShiftW32(energy_expanded / energy_input, 14)));
  }
  return 16384;
}

void Merge::Downsample(const int16_t* input, size_t input_length, const int16_t* expanded_signal,
                       size_t expanded_length) {
  // Both signals are reduced to 4 kHz, so the decimation factor is 4 at 16 kHz. A rate other than
  // 8000, 16000 or 32000 takes the 48 kHz table.
  const int16_t* filter_coefficients;
  size_t num_coefficients;
  const int decimation_factor = fs_hz_ / 4000;
  const size_t length_limit = static_cast<size_t>(fs_hz_ / 100);
  if (fs_hz_ == 8000) {
    filter_coefficients = DspHelper::kDownsample8kHzTbl;
    num_coefficients = 3;
  } else if (fs_hz_ == 16000) {
    filter_coefficients = DspHelper::kDownsample16kHzTbl;
    num_coefficients = 5;
  } else if (fs_hz_ == 32000) {
    filter_coefficients = DspHelper::kDownsample32kHzTbl;
    num_coefficients = 7;
  } else {
    filter_coefficients = DspHelper::kDownsample48kHzTbl;
    num_coefficients = 7;
  }
  // The filter looks back num_coefficients - 1 samples from each position, so the start is moved
  // in by that much to keep it from reading before the array.
  const size_t signal_offset = num_coefficients - 1;
  WebRtcSpl_DownsampleFast(&expanded_signal[signal_offset], expanded_length - signal_offset, expanded_downsampled_,
                           kExpandDownsampLength, filter_coefficients, num_coefficients, decimation_factor, 0);
  if (input_length <= length_limit) {
    // Short input: downsample what there is and pad with zeros.
    const size_t temp_len = input_length > signal_offset ? input_length - signal_offset : 0;
    const size_t downsamp_temp_len =
        std::min(temp_len / static_cast<size_t>(decimation_factor), kInputDownsampLength);
    if (downsamp_temp_len > 0) {
      WebRtcSpl_DownsampleFast(&input[signal_offset], temp_len, input_downsampled_, downsamp_temp_len,
                               filter_coefficients, num_coefficients, decimation_factor, 0);
    }
    std::memset(&input_downsampled_[downsamp_temp_len], 0,
                sizeof(int16_t) * (kInputDownsampLength - downsamp_temp_len));
  } else {
    WebRtcSpl_DownsampleFast(&input[signal_offset], input_length - signal_offset, input_downsampled_,
                             kInputDownsampLength, filter_coefficients, num_coefficients, decimation_factor, 0);
  }
}

size_t Merge::CorrelateAndPeakSearch(size_t start_position, size_t input_length, size_t expand_period) const {
  // At most 60 lags are tried: the last one reads expanded values 59 to 98, inside the 100
  // available. A max_lag of 200 at 16 kHz gives 200 / 4 + 1 = 51 lags.
  const size_t stop_position_downsamp =
      std::min(kMaxCorrelationLength, expand_->max_lag() / static_cast<size_t>(fs_mult_ * 2) + 1);
  int32_t correlation[kMaxCorrelationLength];
  CrossCorrelationWithAutoShift(input_downsampled_, expanded_downsampled_, kInputDownsampLength,
                                stop_position_downsamp, 1, correlation);

  // 16-bit copy with overlap_length - 1 zeros on both sides (the peak fit may
  // read one value past the searched range).
  const size_t pad_length = expand_->overlap_length() - 1;
  int16_t correlation16[2 * (5 * kMaxSampleRate / 8000) + kMaxCorrelationLength] = {};
  int16_t* correlation_ptr = &correlation16[pad_length];
  // Scaling by the largest magnitude keeps the 16-bit copies below 2^14. A peak of 2^20 has norm
  // 10, is shifted by 7 and becomes 8192; small peaks are not shifted.
  const int32_t max_correlation = WebRtcSpl_MaxAbsValueW32(correlation, stop_position_downsamp);
  const int norm_shift = std::max(0, 17 - WebRtcSpl_NormW32(max_correlation));
  WebRtcSpl_VectorBitShiftW32ToW16(correlation_ptr, stop_position_downsamp, correlation, norm_shift);

  // The result must leave at least 10 ms + overlap, and reach past the old data.
  size_t start_index = timestamps_per_call_ + expand_->overlap_length();
  // With 250 old samples and 160 new ones, the lag must be at least 90 for the result to cover the
  // old data. At 16 kHz that is entry 22 of the correlation. An input longer than the requirement
  // allows any lag from 0.
  start_index = std::max(start_position, start_index);
  start_index = input_length > start_index ? 0 : start_index - input_length;
  const size_t start_index_downsamp = start_index / static_cast<size_t>(fs_mult_ * 2);

  // Search only inside the padded array; a start beyond it leaves nothing to
  // search and the start itself is taken.
  const size_t array_end = kMaxCorrelationLength + pad_length;
  const size_t modified_stop_pos =
      start_index_downsamp < array_end ? std::min(stop_position_downsamp, array_end - start_index_downsamp) : 0;
  size_t best_correlation_index = 0;
  if (modified_stop_pos > 0) {
    int16_t best_correlation;
    DspHelper::PeakDetection(&correlation_ptr[start_index_downsamp], modified_stop_pos, 1, fs_mult_,
                             &best_correlation_index, &best_correlation);
  }
  // The peak is relative to where the search began, so the start is added back in full-rate
  // samples.
  best_correlation_index += start_index;

  while (expand_period > 0 && ((best_correlation_index + input_length) < (timestamps_per_call_ + expand_->overlap_length()) ||
                               (best_correlation_index + input_length) < start_position)) {
    best_correlation_index += expand_period;
  }
  return best_correlation_index;
}

}  // namespace zvmorvik
