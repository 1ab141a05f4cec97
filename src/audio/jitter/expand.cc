/*
 * Makes up replacement audio by extending the end of the sync buffer. The first Process call after
 * a reset runs AnalyzeSignal, which derives pitch lags, two stored periods, a noise filter, gains
 * and a mute slope; later calls reuse these and step through the lags. For each channel, Process
 * mixes a repeated period with filtered noise, lowers the level and adds background noise. The
 * mix, gain and filter state live in the channel parameters and carry over between calls, so the
 * segments join up. The SetParametersFor... methods change how the next call behaves, and Reset
 * forces a new analysis.
 */
#include "audio/jitter/expand.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "audio/jitter/dsp_helper.h"
#include "audio/jitter/signal_processing_library.h"

namespace zvmorvik {

// Sizes scale with the rate: at 48 kHz the overlap is 30 samples and the history 1536. A channel
// count of 0 becomes 1, so that the first channel's parameters exist.
Expand::Expand(BackgroundNoise* background_noise, SyncBuffer* sync_buffer, RandomVector* random_vector, int fs,
               size_t num_channels)
    : random_vector_(random_vector),
      sync_buffer_(sync_buffer),
      first_expand_(true),
      fs_hz_(fs),
      num_channels_(num_channels == 0 ? 1 : num_channels),
      consecutive_expands_(0),
      background_noise_(background_noise),
      overlap_length_(static_cast<size_t>(5 * fs / 8000)),
      max_lag_(0),
      expand_lags_{},
      lag_index_direction_(0),
      current_lag_index_(0),
      stop_muting_(false),
      expand_duration_samples_(0),
      channel_parameters_(new ChannelParameters[num_channels_]),
      audio_history_(static_cast<size_t>(256 * (fs / 8000)), 0) {
  Reset();
}

Expand::~Expand() = default;

// Setting first_expand_ makes the next Process analyse again. Mix factors, mute factors and slopes
// are left alone here, because that analysis overwrites them.
void Expand::Reset() {
  first_expand_ = true;
  consecutive_expands_ = 0;
  max_lag_ = 0;
  for (size_t ix = 0; ix < num_channels_; ++ix) {
    channel_parameters_[ix].expand_vector0.Clear();
    channel_parameters_[ix].expand_vector1.Clear();
  }
}

int Expand::Process(AudioMultiVector* output) {
  int16_t random_vector[kMaxRandomLength] = {};
  int16_t scaled_random_vector[kMaxLagLength];
  int16_t temp_data[kMaxLagLength + 16];
  int16_t voiced_vector_storage[kMaxLagLength + 64];
  static constexpr size_t kNoiseLpcOrder = BackgroundNoise::kMaxLpcOrder;
  int16_t unvoiced_array_memory[kNoiseLpcOrder + kMaxLagLength];
  // The first overlap_length_ samples of the storage are blended into the end of the sync buffer;
  // the new output starts after them.
  int16_t* const voiced_vector = &voiced_vector_storage[overlap_length_];
  // The unvoiced part and the background noise share one array, each with room in front for its
  // own filter state. This works because the unvoiced part is already mixed into temp_data when
  // GenerateBackgroundNoise overwrites it.
  int16_t* const unvoiced_vector = unvoiced_array_memory + kUnvoicedLpcOrder;
  int16_t* const noise_vector = unvoiced_array_memory + kNoiseLpcOrder;
  const int fs_mult = fs_hz_ / 8000;

  if (first_expand_) {
    // Also fills random_vector, sets max_lag_ and the lags, and sets consecutive_expands_ back to
    // 0.
    AnalyzeSignal(random_vector);
    first_expand_ = false;
    expand_duration_samples_ = 0;
  } else {
    GenerateRandomVector(2, std::min(max_lag_, kMaxRandomLength), random_vector);
  }

  // Must run before the lag is read: a new period starts with index -1, and this call brings it to
  // 0.
  UpdateLagIndex();

  const size_t expansion_vector_length = max_lag_ + overlap_length_;
  const size_t current_lag = std::min(expand_lags_[current_lag_index_], kMaxLagLength);
  // Makes the copied stretch finish at the end of the stored vector. With max_lag_ 90, overlap 5
  // and current lag 80, the position is 10 and the 85 samples copied reach the end at 95.
  const size_t expansion_vector_position = expansion_vector_length - current_lag - overlap_length_;
  const size_t temp_length = current_lag + overlap_length_;

  for (size_t channel_ix = 0; channel_ix < num_channels_; ++channel_ix) {
    ChannelParameters& parameters = channel_parameters_[channel_ix];

    // Voiced part: the last period, taken from the two expand vectors.
    if (current_lag_index_ == 0) {
      // Index 0 uses the newest period alone; the other two indexes blend in the older one.
      parameters.expand_vector0.CopyTo(temp_length, expansion_vector_position, voiced_vector_storage);
    } else {
      int16_t temp_0[kMaxLagLength + 64];
      int16_t temp_1[kMaxLagLength + 64];
      parameters.expand_vector0.CopyTo(temp_length, expansion_vector_position, temp_0);
      parameters.expand_vector1.CopyTo(temp_length, expansion_vector_position, temp_1);
      if (current_lag_index_ == 1) {
        // Three quarters of the newest period and one quarter of the older one; index 2 below
        // takes half of each.
        WebRtcSpl_ScaleAndAddVectorsWithRound(temp_0, 3, temp_1, 1, 2, voiced_vector_storage, temp_length);
      } else {
        WebRtcSpl_ScaleAndAddVectorsWithRound(temp_0, 1, temp_1, 1, 1, voiced_vector_storage, temp_length);
      }
    }

    // Q15 tapering windows for the overlap with the sync buffer's end.
    int muting_window, muting_window_increment, unmuting_window, unmuting_window_increment;
    // Each pair of start values adds up to 32768, and the increments are opposite, so the two
    // windows sum to 1.0 at every sample. At 8 kHz the five overlap samples fade out as 5/6, 4/6,
    // 3/6, 2/6, 1/6. Rates other than the first three use the 48 kHz values.
    if (fs_hz_ == 8000) {
      muting_window = DspHelper::kMuteFactorStart8kHz;
      muting_window_increment = DspHelper::kMuteFactorIncrement8kHz;
      unmuting_window = DspHelper::kUnmuteFactorStart8kHz;
      unmuting_window_increment = DspHelper::kUnmuteFactorIncrement8kHz;
    } else if (fs_hz_ == 16000) {
      muting_window = DspHelper::kMuteFactorStart16kHz;
      muting_window_increment = DspHelper::kMuteFactorIncrement16kHz;
      unmuting_window = DspHelper::kUnmuteFactorStart16kHz;
      unmuting_window_increment = DspHelper::kUnmuteFactorIncrement16kHz;
    } else if (fs_hz_ == 32000) {
      muting_window = DspHelper::kMuteFactorStart32kHz;
      muting_window_increment = DspHelper::kMuteFactorIncrement32kHz;
      unmuting_window = DspHelper::kUnmuteFactorStart32kHz;
      unmuting_window_increment = DspHelper::kUnmuteFactorIncrement32kHz;
    } else {
      muting_window = DspHelper::kMuteFactorStart48kHz;
      muting_window_increment = DspHelper::kMuteFactorIncrement48kHz;
      unmuting_window = DspHelper::kUnmuteFactorStart48kHz;
      unmuting_window_increment = DspHelper::kUnmuteFactorIncrement48kHz;
    }

    // Overlap-add into the sync buffer's end unless muted low or mostly noise.
    if (parameters.mute_factor > 819 && parameters.current_voice_mix_factor > 8192 &&
        sync_buffer_->Size() >= overlap_length_ && channel_ix < sync_buffer_->Channels()) {
      // Reached when the gain is above 819 (0.05 in Q14) and the voiced share above 8192 (0.5).
      // The end of the sync buffer is rewritten in place, so that it runs smoothly into the
      // repeated period.
      const size_t start_ix = sync_buffer_->Size() - overlap_length_;
      AudioVector& history = (*sync_buffer_)[channel_ix];
      for (size_t i = 0; i < overlap_length_; ++i) {
        const int64_t mixed = int64_t{history[start_ix + i]} * muting_window +
                              int64_t{(parameters.mute_factor * voiced_vector_storage[i]) >> 14} * unmuting_window +
                              16384;
        history[start_ix + i] = static_cast<int16_t>(mixed >> 15);
        muting_window += muting_window_increment;
        unmuting_window += unmuting_window_increment;
      }
    }

    // Unvoiced part: scaled noise through the AR filter.
    std::memcpy(unvoiced_vector - kUnvoicedLpcOrder, parameters.ar_filter_state,
                sizeof(int16_t) * kUnvoicedLpcOrder);
    // Half of the divisor, for rounding. A scale of 0 or less gets none, as the shift count would
    // be negative.
    int32_t add_constant = 0;
    if (parameters.ar_gain_scale > 0) add_constant = 1 << (parameters.ar_gain_scale - 1);
    WebRtcSpl_AffineTransformVector(scaled_random_vector, random_vector, parameters.ar_gain, add_constant,
                                    parameters.ar_gain_scale, current_lag);
    // The filter reads its earlier outputs from the samples just in front of unvoiced_vector,
    // which is why the saved state was copied there.
    WebRtcSpl_FilterARFastQ12(scaled_random_vector, unvoiced_vector, parameters.ar_filter, kUnvoicedLpcOrder + 1,
                              current_lag);
    // Keeps the last outputs so that the next segment's noise continues without a jump.
    if (current_lag >= kUnvoicedLpcOrder) {
      std::memcpy(parameters.ar_filter_state, &unvoiced_vector[current_lag - kUnvoicedLpcOrder],
                  sizeof(int16_t) * kUnvoicedLpcOrder);
    }

    // Cross-fade from voiced toward unvoiced: about 8, 16 or 32 ms from 1 to
    // 0 for short, medium and long lags.
    const int norm = WebRtcSpl_NormW32(static_cast<int32_t>(max_lag_));
    // The step and the fade length below match, so a full fade ends exactly at 0. A max_lag_ of 80
    // has norm 24: step 64 over 256 samples, which is 16384 in total.
    const int temp_shift = std::max(0, 26 - norm);
    int16_t mix_factor_increment = static_cast<int16_t>(256 >> temp_shift);
    // Keeps the mix where it is once muting has been stopped.
    if (stop_muting_) mix_factor_increment = 0;
    const int fade_shift = std::max(0, norm - 18);
    const int mix_gap = parameters.current_voice_mix_factor - parameters.voice_mix_factor;
    // Samples needed to bring the mix down to its target, or none when it is already there. What
    // does not fit in this segment continues in the next call.
    size_t fade_length = mix_gap > 0 ? static_cast<size_t>(mix_gap >> fade_shift) : 0;
    fade_length = std::min(fade_length, current_lag);
    DspHelper::CrossFade(voiced_vector, unvoiced_vector, fade_length, &parameters.current_voice_mix_factor,
                         mix_factor_increment, temp_data);
    if (fade_length < current_lag) {
      // The fade ended inside this segment, so the mix is set to the exact target; with a zero
      // step it stays at its current value.
      if (mix_factor_increment != 0) parameters.current_voice_mix_factor = parameters.voice_mix_factor;
      const int16_t temp_scale = static_cast<int16_t>(16384 - parameters.current_voice_mix_factor);
      WebRtcSpl_ScaleAndAddVectorsWithRound(voiced_vector + fade_length, parameters.current_voice_mix_factor,
                                            unvoiced_vector + fade_length, temp_scale, 14,
                                            temp_data + fade_length, current_lag - fade_length);
    }

    // Steeper muting after 3 and 7 consecutive expands.
    if (consecutive_expands_ == 3) parameters.mute_slope = std::max(parameters.mute_slope, 1049 / fs_mult);
    // In Q20 per sample, 2097 is about 0.002, so at 8 kHz the gain would fall from full to zero in
    // about 500 samples. The maximum never makes muting slower, and the raised slope stays until
    // the next analysis.
    if (consecutive_expands_ == 7) parameters.mute_slope = std::max(parameters.mute_slope, 2097 / fs_mult);

    // On an onset the first segment is played at full level, and muting starts with the second.
    if (consecutive_expands_ != 0 || !parameters.onset) {
      // Bring the segment to the previous level, then keep muting.
      WebRtcSpl_AffineTransformVector(temp_data, temp_data, parameters.mute_factor, 8192, 14, current_lag);
      if (!stop_muting_) {
        // This ramp starts at 1.0 each time, so the level reached by earlier segments has to be
        // applied first, as done above.
        DspHelper::MuteSignal(temp_data, parameters.mute_slope, current_lag);
        // The gain at the end of the ramp. A lag of 80 with slope 1049 gives 14945; multiplied
        // into the running factor below, two such segments take it from 16384 to 14945 and then
        // 13632.
        int16_t gain = static_cast<int16_t>(
            16384 - ((static_cast<int64_t>(current_lag) * parameters.mute_slope + 8192) >> 6));
        gain = static_cast<int16_t>((gain * parameters.mute_factor + 8192) >> 14);
        // Do not get stuck at a small but audible gain.
        if (consecutive_expands_ > 3 && gain >= parameters.mute_factor) {
          // Rounding can hold a small factor in place: 5 times 14945, rounded and shifted, is 5
          // again. Without this the output would never become fully muted.
          parameters.mute_factor = 0;
        } else {
          parameters.mute_factor = gain;
        }
      }
    }

    // Comfort noise underneath (16-bit wrap-around as in the fixed-point sum).
    GenerateBackgroundNoise(random_vector, channel_ix, parameters.mute_slope, TooManyExpands(), current_lag,
                            unvoiced_array_memory);
    for (size_t i = 0; i < current_lag; ++i) temp_data[i] = static_cast<int16_t>(temp_data[i] + noise_vector[i]);

    if (channel_ix == 0) {
      // Done once, on the first channel, because the other channels write into the same resized
      // output.
      output->Clear();
      output->AssertSize(current_lag);
    }
    // Channels beyond those of the output are still computed, so their state moves on, but they
    // are not written.
    if (channel_ix < output->Channels()) (*output)[channel_ix].OverwriteAt(temp_data, current_lag, 0);
  }

  // Counted after the segment is made, so the first one sees 0. The cap keeps the counter from
  // growing without end.
  consecutive_expands_ =
      consecutive_expands_ >= kMaxConsecutiveExpands ? kMaxConsecutiveExpands : consecutive_expands_ + 1;
  expand_duration_samples_ += output->Size();
  // Held at two seconds of samples.
  expand_duration_samples_ = std::min(expand_duration_samples_, static_cast<size_t>(fs_hz_) * 2);
  return 0;
}

// Makes the next segment use lag index 0, the newest period alone: direction 0 leaves the index
// there, and UpdateLagIndex then sets the direction to 1 again. With stop_muting_ set, gain and
// mix hold their current level instead of falling further.
void Expand::SetParametersForNormalAfterExpand() {
  current_lag_index_ = 0;
  lag_index_direction_ = 0;
  stop_muting_ = true;
}

// Starting from -1 with direction 1, the next calls walk through indexes 0, 1 and 2 as after a new
// analysis, but the gain stays at the level reached.
void Expand::SetParametersForMergeAfterExpand() {
  current_lag_index_ = -1;
  lag_index_direction_ = 1;
  stop_muting_ = true;
}

bool Expand::Muted() const {
  // Before the first segment the mute factors may belong to an earlier period, and with
  // stop_muting_ set they no longer fall, so neither case counts as muted.
  if (first_expand_ || stop_muting_) return false;
  for (size_t ch = 0; ch < num_channels_; ++ch) {
    if (channel_parameters_[ch].mute_factor != 0) return false;
  }
  return true;
}

// Undoes what the SetParametersFor... methods set and starts every channel fully voiced at full
// gain. AnalyzeSignal calls this before it draws any random numbers, so the seed increment of 1
// applies to them.
void Expand::InitializeForAnExpandPeriod() {
  lag_index_direction_ = 1;
  current_lag_index_ = -1;
  stop_muting_ = false;
  random_vector_->set_seed_increment(1);
  consecutive_expands_ = 0;
  for (size_t ix = 0; ix < num_channels_; ++ix) {
    channel_parameters_[ix].current_voice_mix_factor = 16384;
    channel_parameters_[ix].mute_factor = 16384;
    background_noise_->SetMuteFactor(ix, 0);  // comfort noise starts silent
  }
}

// Walks back and forth: with three lags the indexes run 0, 1, 2, 1, 0, 1. The direction turns when
// an end is reached, so the next call already moves inward.
void Expand::UpdateLagIndex() {
  current_lag_index_ += lag_index_direction_;
  if (current_lag_index_ <= 0) lag_index_direction_ = 1;
  if (current_lag_index_ >= static_cast<int>(kNumLags) - 1) lag_index_direction_ = -1;
  current_lag_index_ = std::clamp(current_lag_index_, 0, static_cast<int>(kNumLags) - 1);
}

// Works in blocks of at most the table size, raising the seed increment before each one. A length
// of 0 leaves the generator untouched.
void Expand::GenerateRandomVector(int16_t seed_increment, size_t length, int16_t* random_vector) {
  size_t samples_generated = 0;
  while (samples_generated < length) {
    const size_t rand_length = std::min(length - samples_generated, RandomVector::kRandomTableSize);
    random_vector_->IncreaseSeedIncrement(seed_increment);
    random_vector_->Generate(rand_length, &random_vector[samples_generated]);
    samples_generated += rand_length;
  }
}

void Expand::Correlation(const int16_t* input, size_t input_length, int16_t* output) const {
  const int16_t* filter_coefficients;
  size_t num_coefficients;
  int downsampling_factor;
  if (fs_hz_ == 8000) {
    num_coefficients = 3;
    downsampling_factor = 2;
    filter_coefficients = DspHelper::kDownsample8kHzTbl;
  } else if (fs_hz_ == 16000) {
    num_coefficients = 5;
    downsampling_factor = 4;
    filter_coefficients = DspHelper::kDownsample16kHzTbl;
  } else if (fs_hz_ == 32000) {
    num_coefficients = 7;
    downsampling_factor = 8;
    filter_coefficients = DspHelper::kDownsample32kHzTbl;
  } else {
    num_coefficients = 7;
    downsampling_factor = 12;
    filter_coefficients = DspHelper::kDownsample48kHzTbl;
  }
  // Lags 10..63 at 4 kHz over 60 samples.
  constexpr size_t kCorrelationStartLag = 10;
  constexpr size_t kNumCorrelationLags = 54;
  constexpr size_t kCorrelationLength = 60;
  // 124 values at 4 kHz: the 60 being matched, plus 64 before them for the longest lag.
  constexpr size_t kDownsampledLength = kCorrelationStartLag + kNumCorrelationLags + kCorrelationLength;
  int16_t downsampled_input[kDownsampledLength];
  const size_t span = kDownsampledLength * static_cast<size_t>(downsampling_factor);
  // Uses the newest part of the input. At 8 kHz that is 248 of the 256 history samples, and the
  // rest leaves room for the filter to look back before the start.
  WebRtcSpl_DownsampleFast(input + input_length - span, span, downsampled_input, kDownsampledLength,
                           filter_coefficients, num_coefficients, downsampling_factor, 0);
  // Use all 16 bits.
  const int16_t max_value = WebRtcSpl_MaxAbsValueW16(downsampled_input, kDownsampledLength);
  // A negative shift moves left. A peak of 1000 has norm 21, giving -5, and 1000 * 32 = 32000 just
  // fits in 16 bits.
  const int16_t norm_shift = static_cast<int16_t>(16 - WebRtcSpl_NormW32(max_value));
  WebRtcSpl_VectorBitShiftW16(downsampled_input, kDownsampledLength, downsampled_input, norm_shift);

  int32_t correlation[kNumCorrelationLags];
  // The second sequence starts 10 samples earlier and steps back by one per entry, so entry i
  // holds lag 10 + i.
  CrossCorrelationWithAutoShift(&downsampled_input[kDownsampledLength - kCorrelationLength],
                                &downsampled_input[kDownsampledLength - kCorrelationLength - kCorrelationStartLag],
                                kCorrelationLength, kNumCorrelationLags, -1, correlation);
  const int32_t max_correlation = WebRtcSpl_MaxAbsValueW32(correlation, kNumCorrelationLags);
  // Brings the largest value below 2^13 and leaves smaller results as they are. This leaves
  // headroom for the products in ParabolicFit and for the ratio in AnalyzeSignal.
  const int norm_shift2 = std::max(18 - WebRtcSpl_NormW32(max_correlation), 0);
  WebRtcSpl_VectorBitShiftW32ToW16(output, kNumCorrelationLags, correlation, norm_shift2);
}

// Finds the pitch lags on channel 0 and then derives the remaining parameters for each channel
// from its own samples. All channels share the lags and the random vector.
void Expand::AnalyzeSignal(int16_t* random_vector) {
  int32_t auto_correlation[kUnvoicedLpcOrder + 1];
  int16_t reflection_coeff[kUnvoicedLpcOrder];
  int16_t correlation_vector[kMaxSampleRate / 8000 * 102] = {};
  size_t best_correlation_index[kNumCorrelationCandidates];
  int16_t best_correlation[kNumCorrelationCandidates];
  size_t best_distortion_index[kNumCorrelationCandidates];
  int16_t best_distortion[kNumCorrelationCandidates];
  int32_t correlation_vector2[(99 * kMaxSampleRate / 8000) + 1];
  int32_t best_distortion_w32[kNumCorrelationCandidates];
  int16_t unvoiced_vector[128];

  const size_t fs_mult = static_cast<size_t>(fs_hz_ / 8000);
  const size_t fs_mult_4 = fs_mult * 4;
  // Pitch lags run from 20 to just under 120 samples per fs_mult, which is 2.5 to 15 ms at any
  // rate.
  const size_t fs_mult_20 = fs_mult * 20;
  const size_t fs_mult_120 = fs_mult * 120;
  const size_t fs_mult_dist_len = fs_mult * kDistortionLength;
  const size_t fs_mult_lpc_analysis_len = fs_mult * kLpcAnalysisLength;
  const size_t signal_length = 256 * fs_mult;

  // The last signal_length samples of channel 0 (zeros in front if the sync
  // buffer were shorter).
  int16_t* const audio_history = audio_history_.data();
  // Cleared first because a short sync buffer fills only the end of the history.
  std::fill(audio_history_.begin(), audio_history_.end(), int16_t{0});
  const size_t available = std::min(signal_length, sync_buffer_->Size());
  (*sync_buffer_)[0].CopyTo(available, sync_buffer_->Size() - available,
                            audio_history + (signal_length - available));

  InitializeForAnExpandPeriod();

  // Pitch candidates from the 4 kHz correlation.
  Correlation(audio_history, signal_length, correlation_vector);
  DspHelper::PeakDetection(correlation_vector, 51, kNumCorrelationCandidates, static_cast<int>(fs_mult),
                           best_correlation_index, best_correlation);
  // PeakDetection returns positions at the full rate, counted from the first correlation lag,
  // which is 10 steps of 4 kHz or 20 * fs_mult samples. At 8 kHz a peak at entry 30 comes back as
  // 60 and becomes a lag of 80.
  for (size_t i = 0; i < kNumCorrelationCandidates; ++i) best_correlation_index[i] += fs_mult_20;

  // Refine each candidate by the smallest distortion around it.
  int distortion_scale = 0;
  for (size_t i = 0; i < kNumCorrelationCandidates; ++i) {
    // Searches 4 * fs_mult samples to each side within the allowed lags: at 8 kHz a candidate of
    // 80 is tried from 76 to 84. The test before the subtraction keeps the unsigned value from
    // wrapping.
    const size_t min_index =
        std::max(fs_mult_20, best_correlation_index[i] > fs_mult_4 ? best_correlation_index[i] - fs_mult_4 : 0);
    const size_t max_index = std::min(fs_mult_120 - 1, best_correlation_index[i] + fs_mult_4);
    best_distortion_index[i] = DspHelper::MinDistortion(&audio_history[signal_length - fs_mult_dist_len], min_index,
                                                        max_index, fs_mult_dist_len, &best_distortion_w32[i]);
    // One shift for all candidates, taken from the largest distortion, so their ratios stay
    // comparable and each value fits 16 bits.
    distortion_scale = std::max(16 - WebRtcSpl_NormW32(best_distortion_w32[i]), distortion_scale);
  }
  WebRtcSpl_VectorBitShiftW32ToW16(best_distortion, kNumCorrelationCandidates, best_distortion_w32,
                                   distortion_scale);

  // Best ratio correlation / distortion; the earlier candidate wins ties.
  int32_t best_ratio = INT32_MIN;
  size_t best_index = 0;
  for (size_t i = 0; i < kNumCorrelationCandidates; ++i) {
    int32_t ratio;
    if (best_distortion[i] > 0) {
      // Scaled by 2^16 to keep the fraction. Zero distortion would divide by zero, so it counts as
      // the best possible ratio, or as 0 when the correlation is 0 as well.
      ratio = (best_correlation[i] * (1 << 16)) / best_distortion[i];
    } else if (best_correlation[i] == 0) {
      ratio = 0;
    } else {
      ratio = INT32_MAX;
    }
    if (ratio > best_ratio) {
      best_index = i;
      best_ratio = ratio;
    }
  }

  const size_t distortion_lag = best_distortion_index[best_index];
  const size_t correlation_lag = best_correlation_index[best_index];
  // The stored periods must be long enough for the longer of the two lags, since Process moves
  // between them.
  max_lag_ = std::max(distortion_lag, correlation_lag);

  // Held between 60 and 120 samples per fs_mult: a distortion lag of 80 at 8 kHz gives 90.
  const size_t correlation_length = std::max(std::min(distortion_lag + 10, fs_mult_120), 60 * fs_mult);
  const size_t start_index = std::min(distortion_lag, correlation_lag);
  // Covers all lags between the two estimates. With 80 and 84, start_index is 80 and five lags are
  // tried.
  const size_t correlation_lags =
      (distortion_lag > correlation_lag ? distortion_lag - correlation_lag : correlation_lag - distortion_lag) + 1;

  for (size_t channel_ix = 0; channel_ix < num_channels_; ++channel_ix) {
    ChannelParameters& parameters = channel_parameters_[channel_ix];
    if (channel_ix > 0) {
      std::fill(audio_history_.begin(), audio_history_.end(), int16_t{0});
      (*sync_buffer_)[channel_ix].CopyTo(available, sync_buffer_->Size() - available,
                                         audio_history + (signal_length - available));
    }

    // Scaling that keeps the correlation sums within 32 bits.
    const int16_t signal_max =
        WebRtcSpl_MaxAbsValueW16(&audio_history[signal_length - correlation_length - start_index - correlation_lags],
                                 correlation_length + start_index + correlation_lags - 1);
    // Adds the bits of the squared peak to the bits of the length and shifts away what exceeds 31.
    // A peak of 20000 needs 29 bits and a length of 90 needs 7, so the scale is 5.
    int correlation_scale = (31 - WebRtcSpl_NormW32(signal_max * signal_max)) +
                            (31 - WebRtcSpl_NormW32(static_cast<int32_t>(correlation_length))) - 31;
    correlation_scale = std::max(0, correlation_scale);

    WebRtcSpl_CrossCorrelation(correlation_vector2, &audio_history[signal_length - correlation_length],
                               &audio_history[signal_length - correlation_length - start_index], correlation_length,
                               correlation_lags, correlation_scale, -1);
    size_t best_lag = WebRtcSpl_MaxIndexW32(correlation_vector2, correlation_lags);
    int32_t max_correlation = correlation_vector2[best_lag];
    // From a position in the result to a real lag. It is used for the correlation coefficient; the
    // stored periods use distortion_lag.
    best_lag += start_index;

    int32_t energy1 = WebRtcSpl_DotProductWithScale(&audio_history[signal_length - correlation_length],
                                                    &audio_history[signal_length - correlation_length],
                                                    correlation_length, correlation_scale);
    // The same scale as for the correlation and the first energy, so it cancels out in the
    // coefficient.
    int32_t energy2 = WebRtcSpl_DotProductWithScale(&audio_history[signal_length - correlation_length - best_lag],
                                                    &audio_history[signal_length - correlation_length - best_lag],
                                                    correlation_length, correlation_scale);

    // Correlation coefficient of the two periods, Q14.
    int32_t corr_coefficient;
    if (energy1 > 0 && energy2 > 0) {
      // Brings each energy below 2^15, so that their product fits 32 bits and its root fits 16.
      int energy1_scale = std::max(16 - WebRtcSpl_NormW32(energy1), 0);
      const int energy2_scale = std::max(16 - WebRtcSpl_NormW32(energy2), 0);
      if ((energy1_scale + energy2_scale) & 1) energy1_scale += 1;  // even total for the sqrt
      const int32_t scaled_energy1 = energy1 >> energy1_scale;
      const int32_t scaled_energy2 = energy2 >> energy2_scale;
      const int16_t sqrt_energy_product = static_cast<int16_t>(WebRtcSpl_SqrtFloor(scaled_energy1 * scaled_energy2));
      // The root has lost half of the combined energy shift, so this makes up the difference and
      // leaves the quotient in Q14. With shifts of 4 and 4 the correlation moves up by 10.
      const int cc_shift = 14 - (energy1_scale + energy2_scale) / 2;
      max_correlation = WebRtcSpl_ShiftW32(max_correlation, cc_shift);
      corr_coefficient = WebRtcSpl_DivW32W16(max_correlation, sqrt_energy_product);
      corr_coefficient = std::min(16384, corr_coefficient);
    } else {
      // Silence in either period counts as no correlation, which leads to a voice mix of 0 below.
      corr_coefficient = 0;
    }

    // The two expand vectors: the last period and the one before it, scaled
    // to equal energy when their amplitudes are within a factor of two.
    const size_t expansion_length = max_lag_ + overlap_length_;
    const int16_t* vector1 = &audio_history[signal_length - expansion_length];
    // One distortion lag earlier than vector1. With both lags at their limit of 119 * fs_mult, the
    // oldest sample lies 243 * fs_mult back, inside the 256 * fs_mult of history.
    const int16_t* vector2 = vector1 - distortion_lag;
    energy1 = WebRtcSpl_DotProductWithScale(vector1, vector1, expansion_length, correlation_scale);
    energy2 = WebRtcSpl_DotProductWithScale(vector2, vector2, expansion_length, correlation_scale);
    int16_t amplitude_ratio;
    if (energy1 / 4 < energy2 && energy1 > energy2 / 4) {
      const int32_t scaled_energy2 = std::max(16 - WebRtcSpl_NormW32(energy2), 0);
      // Shifting energy1 by 13 bits less than energy2 puts their quotient in Q13.
      const int32_t scaled_energy1 = scaled_energy2 - 13;
      const int32_t energy_ratio = WebRtcSpl_DivW32W16(WebRtcSpl_ShiftW32(energy1, -scaled_energy1),
                                                       static_cast<int16_t>(energy2 >> scaled_energy2));
      // Another 13 bits make the value Q26, so its root is again Q13. An energy ratio of 2.25 is
      // 18432 in Q13 and gives 12288, an amplitude ratio of 1.5.
      amplitude_ratio = static_cast<int16_t>(WebRtcSpl_SqrtFloor(WebRtcSpl_ShiftW32(energy_ratio, 13)));
      parameters.expand_vector0.Clear();
      parameters.expand_vector0.PushBack(vector1, expansion_length);
      parameters.expand_vector1.Clear();
      parameters.expand_vector1.Extend(expansion_length);
      int16_t scaled[kMaxLagLength + 64];
      // Applies the ratio with rounding, so the older period reaches the energy of the newer one
      // and blending them does not change the level.
      WebRtcSpl_AffineTransformVector(scaled, vector2, amplitude_ratio, 4096, 13, expansion_length);
      parameters.expand_vector1.OverwriteAt(scaled, expansion_length, 0);
    } else {
      // The levels are too far apart to scale sensibly, so both vectors hold the newest period.
      // The ratio is then fixed at 0.5 for a falling or silent signal and 2.0 for a rising one.
      parameters.expand_vector0.Clear();
      parameters.expand_vector0.PushBack(vector1, expansion_length);
      parameters.expand_vector0.CopyTo(&parameters.expand_vector1);
      amplitude_ratio = (energy1 / 4 < energy2 || energy2 == 0) ? 4096 : 16384;  // 0.5 or 2.0 in Q13
    }

    if (distortion_lag == correlation_lag) {
      expand_lags_[0] = expand_lags_[1] = expand_lags_[2] = distortion_lag;
    } else {
      // The three lags step from the distortion lag toward the correlation lag: 80 and 85 give 80,
      // 82 and 83.
      expand_lags_[0] = distortion_lag;
      expand_lags_[1] = (distortion_lag + correlation_lag) / 2;
      expand_lags_[2] = distortion_lag > correlation_lag ? (distortion_lag + correlation_lag - 1) / 2
                                                         : (distortion_lag + correlation_lag + 1) / 2;
    }

    // AR(6) model of the last 160 * fs_mult samples.
    {
      const int16_t* lpc_signal = &audio_history[signal_length - fs_mult_lpc_analysis_len];
      // Zeros in front for the backward lags.
      int16_t padded[kUnvoicedLpcOrder + kMaxSampleRate / 8000 * kLpcAnalysisLength] = {};
      std::memcpy(&padded[kUnvoicedLpcOrder], lpc_signal, sizeof(int16_t) * fs_mult_lpc_analysis_len);
      CrossCorrelationWithAutoShift(&padded[kUnvoicedLpcOrder], &padded[kUnvoicedLpcOrder],
                                    fs_mult_lpc_analysis_len, kUnvoicedLpcOrder + 1, -1, auto_correlation);
    }
    // With no energy there is nothing to model, so the channel keeps its previous filter.
    if (auto_correlation[0] > 0) {
      if (WebRtcSpl_LevinsonDurbin(auto_correlation, parameters.ar_filter, reflection_coeff, kUnvoicedLpcOrder) !=
          1) {
        // Levinson-Durbin returns 1 for a stable filter. Otherwise the filter becomes a plain 1.0
        // in Q12, which passes the noise through unshaped.
        parameters.ar_filter[0] = 4096;
        WebRtcSpl_MemSetW16(parameters.ar_filter + 1, 0, kUnvoicedLpcOrder);
      }
    }

    // Done for the first channel and shared by the others. The 30 extra samples cover a longer
    // correlation lag, which is at most 4 * fs_mult away from the distortion lag, or 24 at 48 kHz.
    if (channel_ix == 0) {
      // Noise for this call: straight from the table, generated beyond it.
      size_t noise_length = distortion_lag < 40 ? 2 * distortion_lag + 30 : distortion_lag + 30;
      noise_length = std::min(noise_length, kMaxRandomLength);
      if (noise_length <= RandomVector::kRandomTableSize) {
        std::memcpy(random_vector, RandomVector::kRandomTable, sizeof(int16_t) * noise_length);
      } else {
        std::memcpy(random_vector, RandomVector::kRandomTable, sizeof(int16_t) * RandomVector::kRandomTableSize);
        random_vector_->IncreaseSeedIncrement(2);
        random_vector_->Generate(noise_length - RandomVector::kRandomTableSize,
                                 &random_vector[RandomVector::kRandomTableSize]);
      }
    }

    // Gain of the unvoiced part from the residual of the last 128 samples.
    std::memcpy(parameters.ar_filter_state, &audio_history[signal_length - kUnvoicedLpcOrder],
                sizeof(int16_t) * kUnvoicedLpcOrder);
    // Runs the model in reverse to get the part of the signal it does not predict. It reads
    // kUnvoicedLpcOrder samples before the 128 as history.
    WebRtcSpl_FilterMAFastQ12(&audio_history[signal_length - 128], unvoiced_vector, parameters.ar_filter,
                              kUnvoicedLpcOrder + 1, 128);
    int unvoiced_max_abs = WebRtcSpl_MaxAbsValueW16(unvoiced_vector, 128);
    if (unvoiced_max_abs == 32767) unvoiced_max_abs += 1;  // -32768 may hide behind 32767
    // 128 samples add 7 bits to the sum. A peak of 15 bits is shifted by 6, so each square is
    // below 2^24 and the sum below 2^31.
    const int unvoiced_prescale =
        std::max(0, 2 * WebRtcSpl_GetSizeInBits(static_cast<uint32_t>(unvoiced_max_abs)) - 24);
    int32_t unvoiced_energy = WebRtcSpl_DotProductWithScale(unvoiced_vector, unvoiced_vector, 128, unvoiced_prescale);
    // Scales the energy up but leaves 3 bits free, or 2 after the step to an odd value, so that
    // its root fits 16 bits.
    int16_t unvoiced_scale = static_cast<int16_t>(WebRtcSpl_NormW32(unvoiced_energy) - 3);
    unvoiced_scale = static_cast<int16_t>(unvoiced_scale + ((unvoiced_scale & 0x1) ^ 0x1));  // odd
    unvoiced_energy = WebRtcSpl_ShiftW32(unvoiced_energy, unvoiced_scale);
    parameters.ar_gain = static_cast<int16_t>(WebRtcSpl_SqrtFloor(unvoiced_energy));
    // An odd scale, an even prescale and the 7 bits for 128 samples add up to an even number, so
    // halving loses nothing. A residual of steady size 100 has energy 1280000: scale 7, ar_gain
    // 12800, ar_gain_scale 20. A random value of 8192 then comes out as 100, the level of the
    // residual.
    parameters.ar_gain_scale = static_cast<int16_t>(13 + (unvoiced_scale + 7 - unvoiced_prescale) / 2);

    // Voice mix factor: a cubic of the correlation coefficient above 0.48.
    if (corr_coefficient > 7875) {
      const int16_t x1 = static_cast<int16_t>(corr_coefficient);
      const int16_t x2 = static_cast<int16_t>((x1 * x1) >> 14);
      const int16_t x3 = static_cast<int16_t>((x1 * x2) >> 14);
      int32_t temp_sum = -5179 * 16384;
      temp_sum += 19931 * x1;
      temp_sum += -16422 * x2;
      temp_sum += 5776 * x3;
      // The coefficients are Q12, so dividing by 4096 leaves Q14. A coefficient of 1.0 gives
      // 16424, which the clamp turns into 16384; just above the threshold the result is about 0.3.
      parameters.voice_mix_factor = static_cast<int16_t>(std::clamp(temp_sum / 4096, 0, 16384));
    } else {
      parameters.voice_mix_factor = 0;
    }

    // Mute slope from the amplitude ratio (Q13).
    const int16_t slope = amplitude_ratio;
    if (slope > 12288) {
      // Rising amplitude: (slope - 1) / (distortion_lag * slope) in Q20. The
      // denominator is held within 16 bits so that long lags at 48 kHz
      // cannot turn the slope negative (which would amplify).
      const int32_t denominator = std::min<int32_t>(static_cast<int32_t>((distortion_lag * slope) >> 8), 32767);
      // For a ratio of 2.0 (16384) and a lag of 80, the denominator is 5120 and the quotient 6553.
      const int temp_ratio = WebRtcSpl_DivW32W16((slope - 8192) << 12, static_cast<int16_t>(denominator));
      // Half of the computed slope above a ratio of 1.8 (14746), and an eighth below it. In the
      // example above 3277 remains, which lowers the gain by a quarter over the 80 samples.
      parameters.mute_slope = slope > 14746 ? (temp_ratio + 1) / 2 : (temp_ratio + 4) / 8;
      parameters.onset = true;
    } else {
      // Continues the observed fall: a ratio of 0.75 (6144) with a lag of 80 gives 3276 per
      // sample, about a quarter less after one period. A ratio above 1.0 makes this negative, and
      // both branches below then replace it.
      parameters.mute_slope =
          WebRtcSpl_DivW32W16((8192 - slope) * 128, static_cast<int16_t>(distortion_lag));
      if (parameters.voice_mix_factor <= 13107) {
        // Weakly voiced signals, with a mix of at most 0.8, fade by at least about 0.005 per
        // sample at 8 kHz, or full to zero in about 25 ms.
        parameters.mute_slope = std::max(5243 / static_cast<int>(fs_mult), parameters.mute_slope);
      } else if (slope > 8028) {
        // Strongly voiced and at a ratio above 0.98: the level counts as steady and is not muted
        // for now. Process raises the slope after several segments.
        parameters.mute_slope = 0;
      }
      parameters.onset = false;
    }
  }
}

// Writes the noise after the first kNoiseLpcOrder values of buffer, which hold the filter state.
// The noise fades in while speech is muted, stays at its level, or fades out after too many
// expands, depending on the mode.
void Expand::GenerateBackgroundNoise(const int16_t* random_vector, size_t channel, int mute_slope,
                                     bool too_many_expands, size_t num_noise_samples, int16_t* buffer) {
  static constexpr size_t kNoiseLpcOrder = BackgroundNoise::kMaxLpcOrder;
  int16_t scaled_random_vector[kMaxLagLength];
  int16_t* noise_samples = &buffer[kNoiseLpcOrder];
  if (!background_noise_->initialized() || channel >= background_noise_->num_channels()) {
    // Without an estimate for this channel the noise is zero, so the sum in Process changes
    // nothing.
    std::memset(noise_samples, 0, sizeof(int16_t) * num_noise_samples);
    return;
  }
  std::memcpy(noise_samples - kNoiseLpcOrder, background_noise_->FilterState(channel),
              sizeof(int16_t) * kNoiseLpcOrder);
  int dc_offset = 0;
  const int16_t scale_shift = background_noise_->ScaleShift(channel);
  if (scale_shift > 1) dc_offset = 1 << (scale_shift - 1);
  WebRtcSpl_AffineTransformVector(scaled_random_vector, random_vector, background_noise_->Scale(channel), dc_offset,
                                  scale_shift, num_noise_samples);
  WebRtcSpl_FilterARFastQ12(scaled_random_vector, noise_samples, background_noise_->Filter(channel),
                            kNoiseLpcOrder + 1, num_noise_samples);
  if (num_noise_samples >= kNoiseLpcOrder) {
    // Taken before the gain is applied in place below, so the filter carries on from unmuted
    // samples whatever the mute factor is.
    background_noise_->SetFilterState(channel, &noise_samples[num_noise_samples - kNoiseLpcOrder], kNoiseLpcOrder);
  }

  int16_t bgn_mute_factor = background_noise_->MuteFactor(channel);
  const NetEqBackgroundNoiseMode bgn_mode = background_noise_->mode();
  if (bgn_mode == kBgnFade && too_many_expands && bgn_mute_factor > 0) {
    // Fade out at about -2^18 / fs per sample (Q20).
    int fade_slope;
    if (fs_hz_ == 8000) {
      // From full level, 32 per sample in Q20 takes 32768 samples, about 4 seconds at 8 kHz. The
      // smaller steps at higher rates keep the duration similar.
      fade_slope = -32;
    } else if (fs_hz_ == 16000) {
      fade_slope = -16;
    } else if (fs_hz_ == 32000) {
      fade_slope = -8;
    } else {
      fade_slope = -5;
    }
    DspHelper::UnmuteSignal(noise_samples, num_noise_samples, &bgn_mute_factor, fade_slope, noise_samples);
  } else if (bgn_mute_factor < 16384) {
    if (!stop_muting_ && bgn_mode != kBgnOff && !(bgn_mode == kBgnFade && too_many_expands)) {
      // Raises the noise by the same slope that lowers the speech, so one replaces the other at a
      // matching pace.
      DspHelper::UnmuteSignal(noise_samples, num_noise_samples, &bgn_mute_factor, mute_slope, noise_samples);
    } else {
      // Keeps the gain reached so far, without a ramp. With the mode off, this leaves the noise at
      // the silent level set at the start of the period.
      WebRtcSpl_AffineTransformVector(noise_samples, noise_samples, bgn_mute_factor, 8192, 14, num_noise_samples);
    }
  }
  // Stored for the next segment, which continues from this gain.
  background_noise_->SetMuteFactor(channel, bgn_mute_factor);
}

Expand* ExpandFactory::Create(BackgroundNoise* background_noise, SyncBuffer* sync_buffer,
                              RandomVector* random_vector, int fs, size_t num_channels) const {
  // The object comes from new as a plain pointer, so the caller takes ownership.
  return new Expand(background_noise, sync_buffer, random_vector, fs, num_channels);
}

}  // namespace zvmorvik
