/*
 * Builds the output for a decoded frame along one of three paths. After concealment, each channel
 * gets a start level from its energy against the background noise, then a gain ramp, then a
 * crossfade from one more concealment period. Otherwise the ramp continues while the first
 * channel's factor is below unity, and at unity the samples pass unscaled. The factors are Q14
 * (16384 is 1.0) and stay in the caller's array, which carries the ramp from one call to the next.
 */
#include "audio/jitter/normal.h"

#include <algorithm>
#include <cstdlib>

#include "audio/jitter/signal_processing_library.h"

namespace zvmorvik {

int Normal::Process(const int16_t* input, size_t length, Modes last_mode, int16_t* external_mute_factor_array,
                    AudioMultiVector* output) {
  // Past this check each channel has at least one sample, so the shortened fade below cannot
  // divide by zero.
  if (length == 0 || length % output->Channels() != 0) {
    output->Clear();
    return 0;
  }
  output->PushBackInterleaved(input, length);

  const int fs_mult = std::max(1, fs_hz_ / 8000);
  // log2(fs_mult) rounded down (2 at 48 kHz).
  const int fs_shift = 31 - WebRtcSpl_CountLeadingZeros32(static_cast<uint32_t>(fs_mult));
  const size_t channels = output->Channels();
  const size_t length_per_channel = length / channels;

  if (last_mode == kModeExpand) {
    // One more period of concealment to fade from.
    expand_->SetParametersForNormalAfterExpand();
    if (!expanded_ || expanded_->Channels() != channels) expanded_ = std::make_unique<AudioMultiVector>(channels);
    expanded_->Clear();
    expand_->Process(expanded_.get());
    expand_->Reset();

    for (size_t channel_ix = 0; channel_ix < channels; ++channel_ix) {
      // A reference into the caller's array, so the level reached at the end of this frame is
      // where the next call resumes.
      int16_t& mute = external_mute_factor_array[channel_ix];
      mute = static_cast<int16_t>((mute * expand_->MuteFactor(channel_ix)) >> 14);
      AudioVector& signal = (*output)[channel_ix];

      // Energy of the new data per sample.
      int16_t decoded_max = 0;
      for (size_t i = 0; i < length_per_channel; ++i) {
        decoded_max = std::max<int16_t>(decoded_max, static_cast<int16_t>(std::min(32767, std::abs(int{signal[i]}))));
      }
      const size_t energy_length = std::min(static_cast<size_t>(fs_mult * 64), length_per_channel);
      // Shifts each product so that the sum fits 32 bits. At 16 kHz a peak of 32767 leaves 1 spare
      // bit, so scaling is 6 + 1 - 1 = 6 for 128 products.
      int scaling = std::max(6 + fs_shift - WebRtcSpl_NormW32(decoded_max * decoded_max), 0);
      int16_t head[64 * 6];
      signal.CopyTo(energy_length, 0, head);
      int32_t energy = WebRtcSpl_DotProductWithScale(head, head, energy_length, scaling);
      // The length is shifted like the sum, so the quotient is energy per sample; a length shifted
      // to 0 counts as no energy.
      const int32_t scaled_energy_length = static_cast<int32_t>(energy_length >> scaling);
      energy = scaled_energy_length > 0 ? energy / scaled_energy_length : 0;

      // Do not start below the comfort-noise level.
      int level;
      const int32_t bgn_energy = background_noise_.Energy(channel_ix);
      if (energy != 0 && energy > bgn_energy) {
        // Computes sqrt(background / energy) in Q14. For energy 4000000 and background 1000000, s
        // is -7, the ratio 128000000 / 31250 = 4096, and the level 8192, or one half.
        const int s = WebRtcSpl_NormW32(energy) - 16;
        const int32_t bgn_shifted = WebRtcSpl_ShiftW32(bgn_energy, s + 14);
        const int16_t energy_scaled = static_cast<int16_t>(WebRtcSpl_ShiftW32(energy, s));
        const int32_t ratio = WebRtcSpl_DivW32W16(bgn_shifted, energy_scaled);
        level = WebRtcSpl_SqrtFloor(WebRtcSpl_ShiftW32(ratio, 14));
      } else {
        level = 16384;
      }
      if (level > mute) mute = static_cast<int16_t>(std::min(level, 16384));

      // Scale with the mute factor, raising it by 64 / fs_mult per sample.
      const int increment = 64 / fs_mult;
      // At 48 kHz the step is 10, so a climb from 0 to 16384 takes 1639 samples, about 34 ms.
      for (size_t i = 0; i < length_per_channel; ++i) {
        signal[i] = static_cast<int16_t>((signal[i] * mute + 8192) >> 14);
        mute = static_cast<int16_t>(std::min(mute + increment, 16384));
      }

      // Fade in from the concealment over 1 ms (or the whole output when shorter).
      size_t win_length = samples_per_ms_;
      int16_t win_slope_Q14 = default_win_slope_Q14_;
      if (win_length > output->Size()) {
        win_length = output->Size();
        win_slope_Q14 = static_cast<int16_t>((1 << 14) / static_cast<int>(win_length));
      }
      const AudioVector& concealment = (*expanded_)[channel_ix];
      int16_t win_up_Q14 = 0;
      // The two weights add up to 16384. At 48 kHz the slope is 341, so the new signal's weight
      // runs from 341 to 16368.
      for (size_t i = 0; i < win_length; ++i) {
        win_up_Q14 = static_cast<int16_t>(win_up_Q14 + win_slope_Q14);
        const int16_t from = i < concealment.Size() ? concealment[i] : 0;
        signal[i] = static_cast<int16_t>((win_up_Q14 * signal[i] + ((1 << 14) - win_up_Q14) * from + (1 << 13)) >> 14);
      }
    }
  } else if (external_mute_factor_array[0] < 16384) {
    // Still ramping up from an earlier muting.
    const int increment = 64 / fs_mult;
    for (size_t i = 0; i < length_per_channel; ++i) {
      for (size_t channel_ix = 0; channel_ix < channels; ++channel_ix) {
        int16_t& mute = external_mute_factor_array[channel_ix];
        (*output)[channel_ix][i] = static_cast<int16_t>(((*output)[channel_ix][i] * mute + 8192) >> 14);
        mute = static_cast<int16_t>(std::min(16384, mute + increment));
      }
    }
  }
  return static_cast<int>(length);
}

}  // namespace zvmorvik
