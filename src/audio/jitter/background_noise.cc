/*
 * Maintains a noise model per channel: a prediction filter with its state, the signal energy, and
 * a scale for the random excitation. Update examines the newest kVecLen samples when the detector
 * does not report speech, derives a filter from their autocorrelation, and stores it only if the
 * residual shows a flat enough spectrum. With the detector off, an adaptive energy threshold
 * decides what passes as noise; louder blocks raise it slowly. The first stored model sets
 * initialized_, and Reset clears it.
 */
#include "audio/jitter/background_noise.h"

#include <algorithm>
#include <cstring>

#include "audio/jitter/dsp_helper.h"
#include "audio/jitter/signal_processing_library.h"

namespace zvmorvik {

void BackgroundNoise::ChannelParameters::Reset() {
  energy = 2500;
  max_energy = 0;
  energy_update_threshold = 500000;
  low_energy_update_threshold = 0;
  std::memset(filter_state, 0, sizeof(filter_state));
  std::memset(filter, 0, sizeof(filter));
  // 4096 is 1.0 in Q12, so with the other taps at zero the default filter passes its input through
  // unchanged.
  filter[0] = 4096;
  mute_factor = 0;
  scale = 20000;
  scale_shift = 24;
}

BackgroundNoise::BackgroundNoise(size_t num_channels)
    : num_channels_(num_channels == 0 ? 1 : num_channels),
      channel_parameters_(new ChannelParameters[num_channels_]),
      initialized_(false),
      mode_(kBgnOn) {
  Reset();
}

BackgroundNoise::~BackgroundNoise() = default;

void BackgroundNoise::Reset() {
  initialized_ = false;
  for (size_t channel = 0; channel < num_channels_; ++channel) channel_parameters_[channel].Reset();
}

void BackgroundNoise::Update(const AudioMultiVector& input, const PostDecodeVad& vad) {
  if (vad.running() && vad.active_speech()) return;  // learn from noise only
  // Fewer samples cannot fill the window, and input.Size() - kVecLen below would wrap around.
  if (input.Size() < kVecLen) return;

  int32_t auto_correlation[kMaxLpcOrder + 1];
  int16_t filter_output[kResidualLength];
  int16_t reflection_coefficients[kMaxLpcOrder];
  int16_t lpc_coefficients[kMaxLpcOrder + 1];

  // The smaller count keeps the loop inside both the stored parameters and the input.
  const size_t channels = std::min(num_channels_, input.Channels());
  for (size_t channel_ix = 0; channel_ix < channels; ++channel_ix) {
    ChannelParameters& parameters = channel_parameters_[channel_ix];
    // Zeros in front serve the backward-walking correlation lags.
    int16_t temp_signal_array[kVecLen + kMaxLpcOrder] = {};
    int16_t* temp_signal = &temp_signal_array[kMaxLpcOrder];
    input[channel_ix].CopyTo(kVecLen, input.Size() - kVecLen, temp_signal);
    const int32_t sample_energy = CalculateAutoCorrelation(temp_signal, kVecLen, auto_correlation);

    // With the detector running, its verdict alone admits a block. Without it, the block must be
    // quieter than the channel's threshold.
    if ((!vad.running() && sample_energy < parameters.energy_update_threshold) ||
        (vad.running() && !vad.active_speech())) {
      if (auto_correlation[0] <= 0) return;  // nothing to model: stop here
      // A quiet signal was observed: lower the threshold regardless.
      if (sample_energy < parameters.energy_update_threshold) {
        // At least 1, because growth in proportion to the threshold could never lift a zero.
        parameters.energy_update_threshold = std::max(sample_energy, 1);
        parameters.low_energy_update_threshold = 0;
      }
      if (WebRtcSpl_LevinsonDurbin(auto_correlation, lpc_coefficients, reflection_coefficients, kMaxLpcOrder) != 1) {
        return;  // unstable filter: keep the old model
      }
      // Residual energy of the last 64 samples.
      WebRtcSpl_FilterMAFastQ12(temp_signal + kVecLen - kResidualLength, filter_output, lpc_coefficients,
                                kMaxLpcOrder + 1, kResidualLength);
      const int32_t residual_energy =
          WebRtcSpl_DotProductWithScale(filter_output, filter_output, kResidualLength, 0);
      // Save only a flat enough spectrum: 5 * residual >= 16 * signal.
      if (sample_energy > 0 && int64_t{5} * residual_energy >= int64_t{16} * sample_energy) {
        SaveParameters(channel_ix, lpc_coefficients, temp_signal + kVecLen - kMaxLpcOrder, sample_energy,
                       residual_energy);
      }
    } else {
      // Detector off and the signal not quiet: let the threshold creep up.
      IncrementEnergyThreshold(channel_ix, sample_energy);
    }
  }
}

// The per-channel accessors do not check `channel`; callers must keep it below the channel count.
int32_t BackgroundNoise::Energy(size_t channel) const { return channel_parameters_[channel].energy; }

void BackgroundNoise::SetMuteFactor(size_t channel, int16_t value) {
  channel_parameters_[channel].mute_factor = value;
}

int16_t BackgroundNoise::MuteFactor(size_t channel) const { return channel_parameters_[channel].mute_factor; }

const int16_t* BackgroundNoise::Filter(size_t channel) const { return channel_parameters_[channel].filter; }

const int16_t* BackgroundNoise::FilterState(size_t channel) const {
  return channel_parameters_[channel].filter_state;
}

void BackgroundNoise::SetFilterState(size_t channel, const int16_t* input, size_t length) {
  // Longer input is cut to the filter order; shorter input replaces only the first entries and
  // leaves the others as they were.
  length = std::min(length, kMaxLpcOrder);
  std::memcpy(channel_parameters_[channel].filter_state, input, length * sizeof(int16_t));
}

int16_t BackgroundNoise::Scale(size_t channel) const { return channel_parameters_[channel].scale; }

int16_t BackgroundNoise::ScaleShift(size_t channel) const { return channel_parameters_[channel].scale_shift; }

int32_t BackgroundNoise::CalculateAutoCorrelation(const int16_t* signal, size_t length,
                                                  int32_t* auto_correlation) const {
  const int correlation_scale =
      CrossCorrelationWithAutoShift(signal, signal, length, kMaxLpcOrder + 1, -1, auto_correlation);
  // Energy per sample: divide by the 256 samples less the shift already taken.
  return WebRtcSpl_ShiftW32(auto_correlation[0], correlation_scale - kLogVecLen);
}

// The threshold is a fixed-point number: energy_update_threshold holds the integer part and
// low_energy_update_threshold a 16-bit fraction. The fraction lets small thresholds grow too: 100
// gains about 0.35 per call, which would otherwise be truncated to nothing.
void BackgroundNoise::IncrementEnergyThreshold(size_t channel, int32_t sample_energy) {
  ChannelParameters& p = channel_parameters_[channel];
  // threshold += threshold * 0.0035, in limited-width steps.
  int32_t temp_energy = (kThresholdIncrement * p.low_energy_update_threshold) >> 16;
  temp_energy += kThresholdIncrement * (p.energy_update_threshold & 0xFF);
  temp_energy += (kThresholdIncrement * ((p.energy_update_threshold >> 8) & 0xFF)) << 8;
  p.low_energy_update_threshold += temp_energy;
  // The upper half adds whole units directly. The lower bytes had to be read above, before this
  // line changes the threshold.
  p.energy_update_threshold += kThresholdIncrement * (p.energy_update_threshold >> 16);
  // Carries whole units out of the fraction, which is then masked back to 16 bits.
  p.energy_update_threshold += p.low_energy_update_threshold >> 16;
  p.low_energy_update_threshold &= 0x0FFFF;
  // The maximum decays by 1/1024 per call.
  p.max_energy = p.max_energy - (p.max_energy >> 10);
  if (sample_energy > p.max_energy) p.max_energy = sample_energy;
  // Keep the threshold no more than 60 dB below the maximum.
  const int32_t floor = (p.max_energy + 524288) >> 20;
  // The floor is the maximum divided by 2^20 and rounded: a max_energy of 3145728 gives 3.
  if (floor > p.energy_update_threshold) p.energy_update_threshold = floor;
}

void BackgroundNoise::SaveParameters(size_t channel, const int16_t* lpc_coefficients, const int16_t* filter_state,
                                     int32_t sample_energy, int32_t residual_energy) {
  ChannelParameters& p = channel_parameters_[channel];
  std::memcpy(p.filter, lpc_coefficients, (kMaxLpcOrder + 1) * sizeof(int16_t));
  std::memcpy(p.filter_state, filter_state, kMaxLpcOrder * sizeof(int16_t));
  p.energy = std::max(sample_energy, 1);
  // With the detector off, the next block must be quieter than this one to replace the model,
  // unless the threshold has crept up in between.
  p.energy_update_threshold = p.energy;
  p.low_energy_update_threshold = 0;
  // Normalise the residual energy to 29 or 30 bits (an even shift) for sqrt.
  int16_t norm_shift = static_cast<int16_t>(WebRtcSpl_NormW32(residual_energy) - 1);
  // The square root halves the shift, so an odd one could not be undone exactly later.
  if (norm_shift & 0x1) norm_shift = static_cast<int16_t>(norm_shift - 1);
  residual_energy = WebRtcSpl_ShiftW32(residual_energy, norm_shift);
  // The normalised value is below 2^30, so its root is below 2^15 and fits int16_t.
  p.scale = static_cast<int16_t>(WebRtcSpl_SqrtFloor(residual_energy));
  // The random table is in Q13.
  p.scale_shift = static_cast<int16_t>(13 + ((kLogResidualLength + norm_shift) / 2));
  initialized_ = true;
}

}  // namespace zvmorvik
