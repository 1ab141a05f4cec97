// Shared fixed-point helpers of concealment and time stretching: Q14 gain
// ramps (slopes in Q20 per sample), fades, peak and distortion search and
// downsampling to 4 kHz. Stateless; safe on any thread, no allocation.
#ifndef KIVO_AUDIO_JITTER_DSP_HELPER_H_
#define KIVO_AUDIO_JITTER_DSP_HELPER_H_

#include <cstddef>
#include <cstdint>

#include "audio/jitter/audio_multi_vector.h"

namespace zvmorvik {

class DspHelper {
 public:
  static const int16_t kDownsample8kHzTbl[3];
  static const int16_t kDownsample16kHzTbl[5];
  static const int16_t kDownsample32kHzTbl[7];
  static const int16_t kDownsample48kHzTbl[7];
  // Rows {x, a, b} of the parabola fit on a grid of 2 * fs_mult sub-steps.
  static const int16_t kParabolaCoefficients[17][3];

  static constexpr int kMuteFactorStart8kHz = 27307;
  static constexpr int kMuteFactorIncrement8kHz = -5461;
  static constexpr int kUnmuteFactorStart8kHz = 5461;
  static constexpr int kUnmuteFactorIncrement8kHz = 5461;
  static constexpr int kMuteFactorStart16kHz = 29789;
  static constexpr int kMuteFactorIncrement16kHz = -2979;
  static constexpr int kUnmuteFactorStart16kHz = 2979;
  static constexpr int kUnmuteFactorIncrement16kHz = 2979;
  static constexpr int kMuteFactorStart32kHz = 31208;
  static constexpr int kMuteFactorIncrement32kHz = -1560;
  static constexpr int kUnmuteFactorStart32kHz = 1560;
  static constexpr int kUnmuteFactorIncrement32kHz = 1560;
  static constexpr int kMuteFactorStart48kHz = 31711;
  static constexpr int kMuteFactorIncrement48kHz = -1057;
  static constexpr int kUnmuteFactorStart48kHz = 1057;
  static constexpr int kUnmuteFactorIncrement48kHz = 1057;

  // out = (factor * in + 8192) >> 14 with the Q14 factor ramped by a Q20
  // increment per sample (not below 0, not above 16384). Returns the final
  // factor.
  static int RampSignal(const int16_t* input, size_t length, int factor, int increment, int16_t* output);
  static int RampSignal(int16_t* signal, size_t length, int factor, int increment);
  static int RampSignal(AudioVector* signal, size_t start_index, size_t length, int factor, int increment);
  // Every channel; the factor unchanged when the range exceeds the size.
  static int RampSignal(AudioMultiVector* signal, size_t start_index, size_t length, int factor, int increment);

  // Finds num_peaks peaks (indexes returned at the full rate, 2 * fs_mult per
  // 4 kHz step). `data` is modified (zeroed around each peak before the next).
  // With one peak the search covers all `data_length` values and the fit may
  // read data[data_length]: callers provide data_length + 1 values.
  static void PeakDetection(int16_t* data, size_t data_length, size_t num_peaks, int fs_mult,
                            size_t* peak_index, int16_t* peak_value);
  // Parabolic refinement around signal_points[1] (three points).
  static void ParabolicFit(const int16_t* signal_points, int fs_mult, size_t* peak_index, int16_t* peak_value);

  // The lag in [min_lag, max_lag] with the smallest sum of |signal[j] -
  // signal[j - lag]| over `length` samples (first on ties). Reads `max_lag`
  // samples before `signal`. min_lag > max_lag gives 0 and 2^31 - 1.
  static size_t MinDistortion(const int16_t* signal, size_t min_lag, size_t max_lag, size_t length,
                              int32_t* distortion_value);

  // out = (mix * in1 + (16384 - mix) * in2 + 8192) >> 14, mix falling by
  // factor_decrement per sample; the final mix is written back.
  static void CrossFade(const int16_t* input1, const int16_t* input2, size_t length, int16_t* mix_factor,
                        int16_t factor_decrement, int16_t* output);
  static void UnmuteSignal(const int16_t* input, size_t length, int16_t* factor, int increment, int16_t* output);
  // In place, Q20 factor from 1.0 falling by mute_slope per sample.
  static void MuteSignal(int16_t* signal, int mute_slope, size_t length);

  // Downsamples 8/16/32/48 kHz input to 4 kHz. -1 for any other rate or when
  // the input is too short.
  static int DownsampleTo4kHz(const int16_t* input, size_t input_length, size_t output_length, int input_rate_hz,
                              bool compensate_delay, int16_t* output);
};

// Cross-correlation that first picks the right shift keeping the sums in 32
// bits; returns that shift. seq2 is read from seq2 + step * (lags - 1) when
// that offset is negative.
int CrossCorrelationWithAutoShift(const int16_t* sequence_1, const int16_t* sequence_2, size_t sequence_1_length,
                                  size_t cross_correlation_length, int cross_correlation_step,
                                  int32_t* cross_correlation);

}  // namespace zvmorvik

#endif  // KIVO_AUDIO_JITTER_DSP_HELPER_H_
