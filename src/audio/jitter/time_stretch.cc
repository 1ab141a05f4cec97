/*
 * Finds the pitch period of one input block and measures how alike two neighbouring periods are,
 * then leaves the actual shortening or lengthening to a subclass. Process takes the first channel,
 * lowers it to 4 kHz, searches it for the strongest lag through AutoCorrelation, and compares the
 * period before the 15 ms point with the one after it at the full rate. SpeechDetection decides
 * whether that correlation is used or the subclass supplies its own values. Member buffers are
 * overwritten on each call, so calls on one object must not overlap.
 */
#include "audio/jitter/time_stretch.h"

#include <algorithm>

#include "audio/jitter/dsp_helper.h"
#include "audio/jitter/signal_processing_library.h"

namespace zvmorvik {

TimeStretch::TimeStretch(int sample_rate_hz, size_t num_channels, const BackgroundNoise& background_noise)
    : sample_rate_hz_(sample_rate_hz),
      fs_mult_(sample_rate_hz / 8000),
      num_channels_(num_channels),
      master_channel_(0),
      background_noise_(background_noise),
      max_input_value_(0),
      downsampled_input_{},
      auto_correlation_{},
      temp_vector_(num_channels) {}

// The caller must supply, per channel, at least 15 ms plus one pitch period, because vec2 starts
// at 15 ms and runs for peak_index samples.
TimeStretch::ReturnCodes TimeStretch::Process(const int16_t* input, size_t input_len, bool fast_mode,
                                              AudioMultiVector* output, size_t* length_change_samples) {
  const size_t fs_mult_120 = static_cast<size_t>(fs_mult_ * 120);  // 15 ms
  const int16_t* signal;
  size_t signal_len;
  if (num_channels_ == 1) {
    signal = input;
    signal_len = input_len;
  } else {
    signal_len = input_len / num_channels_;
    // The buffer only grows, so it can be longer than this block; signal_len, not its size, bounds
    // the reads below.
    if (master_signal_.size() < signal_len) master_signal_.resize(signal_len);
    for (size_t i = 0, j = master_channel_; i < signal_len; ++i, j += num_channels_) master_signal_[i] = input[j];
    signal = master_signal_.data();
  }

  max_input_value_ = WebRtcSpl_MaxAbsValueW16(signal, signal_len);
  DspHelper::DownsampleTo4kHz(signal, signal_len, kDownsampledLen, sample_rate_hz_, true, downsampled_input_);
  AutoCorrelation();

  // Strongest period, at the full rate, from lag 10 (4 kHz) on.
  size_t peak_index;
  int16_t peak_value;
  auto_correlation_[kCorrelationLen] = 0;
  DspHelper::PeakDetection(auto_correlation_, kCorrelationLen, 1, fs_mult_, &peak_index, &peak_value);
  // Entry 0 stands for lag 10, and one 4 kHz sample is 2 * fs_mult_ full-rate samples: at 16 kHz
  // the offset is 10 * 2 * 2 = 40.
  peak_index += kMinLag * static_cast<size_t>(fs_mult_) * 2;

  // Scaling so that peak_index squares sum without overflow.
  int scaling = 31 - WebRtcSpl_NormW32(max_input_value_ * max_input_value_) -
                WebRtcSpl_NormW32(static_cast<int32_t>(peak_index));
  // A peak of 32767 and a period of 100 have norms 1 and 24, giving 31 - 1 - 24 = 6. A peak of
  // 1000 gives -4, which means no shift.
  scaling = std::max(0, scaling);

  const int16_t* vec1 = &signal[fs_mult_120 - peak_index];  // one period before 15 ms
  const int16_t* vec2 = &signal[fs_mult_120];               // from 15 ms
  const int32_t vec1_energy = WebRtcSpl_DotProductWithScale(vec1, vec1, peak_index, scaling);
  const int32_t vec2_energy = WebRtcSpl_DotProductWithScale(vec2, vec2, peak_index, scaling);
  int32_t cross_corr = WebRtcSpl_DotProductWithScale(vec1, vec2, peak_index, scaling);

  const bool active_speech = SpeechDetection(vec1_energy, vec2_energy, peak_index, scaling);
  int16_t best_correlation;
  if (!active_speech) {
    SetParametersForPassiveSpeech(signal_len, &best_correlation, &peak_index);
  } else {
    // cross_corr / sqrt(vec1_energy * vec2_energy) in Q14.
    int energy1_scale = std::max(0, 16 - WebRtcSpl_NormW32(vec1_energy));
    const int energy2_scale = std::max(0, 16 - WebRtcSpl_NormW32(vec2_energy));
    // The square root halves the combined shift, so the sum has to be even.
    if ((energy1_scale + energy2_scale) & 1) energy1_scale += 1;
    const int16_t vec1_energy_int16 = static_cast<int16_t>(vec1_energy >> energy1_scale);
    const int16_t vec2_energy_int16 = static_cast<int16_t>(vec2_energy >> energy2_scale);
    const int16_t sqrt_energy_prod = static_cast<int16_t>(WebRtcSpl_SqrtFloor(vec1_energy_int16 * vec2_energy_int16));
    const int temp_scale = 14 - (energy1_scale + energy2_scale) / 2;
    // Energies 1000000 and 250000 shift by 5 and 3 to 31250 each, so the root is 31250 and
    // temp_scale is 10. A cross_corr of 450000 becomes 460800000 and the quotient 14745, about
    // 0.9.
    cross_corr = WebRtcSpl_ShiftW32(cross_corr, temp_scale);
    cross_corr = std::max(0, cross_corr);  // a negative correlation is not used
    best_correlation = static_cast<int16_t>(std::min(16384, WebRtcSpl_DivW32W16(cross_corr, sqrt_energy_prod)));
  }

  // Only the growth counts, so audio already in output does not matter: 240 samples in and 160
  // appended is a change of 80.
  const size_t size_before = output->Size();
  const ReturnCodes return_value =
      CheckCriteriaAndStretch(input, input_len, peak_index, best_correlation, active_speech, fast_mode, output);
  if (return_value == kSuccess || return_value == kSuccessLowEnergy) {
    // What was actually removed or inserted (fast mode removes multiples).
    const size_t added = output->Size() - size_before;
    *length_change_samples = added > signal_len ? added - signal_len : signal_len - added;
  } else {
    *length_change_samples = 0;
  }
  return return_value;
}

void TimeStretch::AutoCorrelation() {
  // Lags 10..59 at 4 kHz over 50 samples.
  int32_t auto_corr[kCorrelationLen];
  // Step -1 moves the second sequence back one sample per result, so entry 49 starts at
  // downsampled_input_[1].
  CrossCorrelationWithAutoShift(&downsampled_input_[kMaxLag], &downsampled_input_[kMaxLag - kMinLag],
                                kCorrelationLen, kMaxLag - kMinLag, -1, auto_corr);
  const int32_t max_corr = WebRtcSpl_MaxAbsValueW32(auto_corr, kCorrelationLen);
  // Leaves at most 14 significant bits: a maximum with norm 5 is below 2^26 and shifts by 12, to
  // below 16384.
  const int scaling = std::max(0, 17 - WebRtcSpl_NormW32(max_corr));
  WebRtcSpl_VectorBitShiftW32ToW16(auto_correlation_, kCorrelationLen, auto_corr, scaling);
}

bool TimeStretch::SpeechDetection(int32_t vec1_energy, int32_t vec2_energy, size_t peak_index,
                                  int scaling) const {
  // Active when (e1 + e2) / (2 * peak_index) > 8 * noise energy, i.e.
  // (e1 + e2) / 16 > peak_index * noise energy.
  int32_t left_side = static_cast<int32_t>(
      std::min<int64_t>((static_cast<int64_t>(vec1_energy) + vec2_energy) / 16, INT32_MAX));
  int32_t right_side = background_noise_.initialized() ? background_noise_.Energy(master_channel_) : 75000;
  const int right_scale = std::max(0, 16 - WebRtcSpl_NormW32(right_side));
  left_side = left_side >> right_scale;
  // The fallback 75000 shifts by 2 to 18750, so a period of 100 gives 1875000; the left side took
  // the same shift.
  right_side = WebRtcSpl_Wrap32(static_cast<int64_t>(peak_index) * (right_side >> right_scale));
  // The energies carry 2 * scaling shifts.
  if (WebRtcSpl_NormW32(left_side) < 2 * scaling) {
    // Without headroom for the whole left shift, the right side takes the rest downwards: with
    // scaling 6 and norm 5, left goes up 5 and right down 7.
    const int temp_scale = WebRtcSpl_NormW32(left_side);
    left_side = WebRtcSpl_ShiftW32(left_side, temp_scale);
    right_side = right_side >> (2 * scaling - temp_scale);
  } else {
    left_side = WebRtcSpl_ShiftW32(left_side, 2 * scaling);
  }
  return left_side > right_side;
}

}  // namespace zvmorvik
