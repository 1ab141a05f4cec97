// Comfort-noise model per channel: an LPC filter, a gain and an energy
// estimate learnt from output the detector calls noise. Owned by one jitter
// buffer and used on its read path (audio I/O thread); not thread-safe.
#ifndef KIVO_AUDIO_JITTER_BACKGROUND_NOISE_H_
#define KIVO_AUDIO_JITTER_BACKGROUND_NOISE_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "audio/jitter/audio_multi_vector.h"
#include "audio/jitter/post_decode_vad.h"

namespace zvmorvik {

// 0 on, 1 fade out after too many expands, 2 off.
enum NetEqBackgroundNoiseMode { kBgnOn = 0, kBgnFade = 1, kBgnOff = 2 };

class BackgroundNoise {
 public:
  static constexpr size_t kMaxLpcOrder = 8;

  explicit BackgroundNoise(size_t num_channels);
  virtual ~BackgroundNoise();

  BackgroundNoise(const BackgroundNoise&) = delete;
  BackgroundNoise& operator=(const BackgroundNoise&) = delete;

  // Not initialised; every channel back to its initial values.
  void Reset();
  // Learns from the last 256 samples of each channel of `input` unless the
  // running detector reports speech. Inputs shorter than 256 are ignored.
  void Update(const AudioMultiVector& input, const PostDecodeVad& vad);

  int32_t Energy(size_t channel) const;
  void SetMuteFactor(size_t channel, int16_t value);
  int16_t MuteFactor(size_t channel) const;  // Q14
  const int16_t* Filter(size_t channel) const;  // 9 coefficients, Q12
  const int16_t* FilterState(size_t channel) const;  // 8 samples
  // Copies at most 8 samples.
  void SetFilterState(size_t channel, const int16_t* input, size_t length);
  int16_t Scale(size_t channel) const;
  int16_t ScaleShift(size_t channel) const;

  bool initialized() const { return initialized_; }
  NetEqBackgroundNoiseMode mode() const { return mode_; }
  void set_mode(NetEqBackgroundNoiseMode mode) { mode_ = mode; }
  size_t num_channels() const { return num_channels_; }

 private:
  static constexpr int kThresholdIncrement = 229;  // 0.0035 in Q16
  static constexpr size_t kVecLen = 256;
  static constexpr int kLogVecLen = 8;
  static constexpr size_t kResidualLength = 64;
  static constexpr int16_t kLogResidualLength = 6;

  struct ChannelParameters {
    ChannelParameters() { Reset(); }
    void Reset();

    int32_t energy;
    int32_t max_energy;
    int32_t energy_update_threshold;
    int32_t low_energy_update_threshold;
    int16_t filter_state[kMaxLpcOrder];
    int16_t filter[kMaxLpcOrder + 1];
    int16_t mute_factor;
    int16_t scale;
    int16_t scale_shift;
  };

  int32_t CalculateAutoCorrelation(const int16_t* signal, size_t length, int32_t* auto_correlation) const;
  void IncrementEnergyThreshold(size_t channel, int32_t sample_energy);
  void SaveParameters(size_t channel, const int16_t* lpc_coefficients, const int16_t* filter_state,
                      int32_t sample_energy, int32_t residual_energy);

  size_t num_channels_;
  std::unique_ptr<ChannelParameters[]> channel_parameters_;
  bool initialized_;
  NetEqBackgroundNoiseMode mode_;
};

}  // namespace zvmorvik

#endif  // KIVO_AUDIO_JITTER_BACKGROUND_NOISE_H_
