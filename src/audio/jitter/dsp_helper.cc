/*
 * Fixed-point building blocks that work on caller-owned buffers and keep no state between calls.
 * The gain functions multiply by a Q14 factor, add 8192 to round and shift down by 14; those that
 * ramp by a finer step keep a Q20 copy of the factor and hand the final value back, so that the
 * next segment can continue from it. PeakDetection finds coarse maxima and passes them to
 * ParabolicFit for a position between samples. CrossCorrelationWithAutoShift picks its scaling
 * from the signal peaks before it correlates.
 */
#include "audio/jitter/dsp_helper.h"

#include <algorithm>
#include <cstdlib>

#include "audio/jitter/signal_processing_library.h"

namespace zvmorvik {

// Q12 filter taps: these three sum to 4096, a gain of 1.0, and the longer tables come close to
// that.
const int16_t DspHelper::kDownsample8kHzTbl[3] = {1229, 1638, 1229};
const int16_t DspHelper::kDownsample16kHzTbl[5] = {614, 819, 1229, 819, 614};
const int16_t DspHelper::kDownsample32kHzTbl[7] = {584, 512, 625, 667, 625, 512, 584};
const int16_t DspHelper::kDownsample48kHzTbl[7] = {1019, 390, 427, 440, 427, 390, 1019};

// Row j is {x, round(x^2 / 450), round(8x / 15)} for the grid position x.
const int16_t DspHelper::kParabolaCoefficients[17][3] = {
    {120, 32, 64},   {140, 44, 75},   {150, 50, 80},   {160, 57, 85},   {180, 72, 96},   {200, 89, 107},
    {210, 98, 112},  {220, 108, 117}, {240, 128, 128}, {260, 150, 139}, {270, 162, 144}, {280, 174, 149},
    {300, 200, 160}, {320, 228, 171}, {330, 242, 176}, {340, 257, 181}, {360, 288, 192}};

int DspHelper::RampSignal(const int16_t* input, size_t length, int factor, int increment, int16_t* output) {
  // Q14 to Q20, plus half a Q14 step so that the later shift by 6 rounds instead of truncating.
  int factor_q20 = (factor << 6) + 32;
  for (size_t i = 0; i < length; ++i) {
    // The gain is applied before it is stepped, so the first sample gets the incoming factor.
    // Factor 8192 turns 1001 into 501.
    output[i] = static_cast<int16_t>((factor * input[i] + 8192) >> 14);
    factor_q20 += increment;
    factor_q20 = std::max(factor_q20, 0);
    factor = std::min(factor_q20 >> 6, 16384);
  }
  return factor;
}

int DspHelper::RampSignal(int16_t* signal, size_t length, int factor, int increment) {
  // Working in place is fine because each sample is read before the same position is written.
  return RampSignal(signal, length, factor, increment, signal);
}

int DspHelper::RampSignal(AudioVector* signal, size_t start_index, size_t length, int factor, int increment) {
  int factor_q20 = (factor << 6) + 32;
  for (size_t i = start_index; i < start_index + length; ++i) {
    (*signal)[i] = static_cast<int16_t>((factor * (*signal)[i] + 8192) >> 14);
    factor_q20 += increment;
    factor_q20 = std::max(factor_q20, 0);
    factor = std::min(factor_q20 >> 6, 16384);
  }
  return factor;
}

int DspHelper::RampSignal(AudioMultiVector* signal, size_t start_index, size_t length, int factor,
                          int increment) {
  if (start_index + length > signal->Size()) return factor;
  int end_factor = 0;
  for (size_t channel = 0; channel < signal->Channels(); ++channel) {
    // Each channel starts from the same factor and takes the same steps, so the last channel's
    // result holds for all of them.
    end_factor = RampSignal(&(*signal)[channel], start_index, length, factor, increment);
  }
  return end_factor;
}

void DspHelper::PeakDetection(int16_t* data, size_t data_length, size_t num_peaks, int fs_mult,
                              size_t* peak_index, int16_t* peak_value) {
  // With one peak the search includes the last value and the extra point
  // after it serves as the right neighbour.
  const size_t length = num_peaks == 1 ? data_length + 1 : data_length;
  // Guards the unsigned length - 1 and length - 2 below against wrapping around.
  if (length < 2) {
    for (size_t i = 0; i < num_peaks; ++i) {
      peak_index[i] = 0;
      peak_value[i] = data_length > 0 ? data[0] : 0;
    }
    return;
  }
  for (size_t i = 0; i < num_peaks; ++i) {
    // The last of the length values is left out of the search, so data[index + 1] exists for every
    // result.
    size_t index = WebRtcSpl_MaxIndexW16(data, length - 1);
    size_t min_index = 0;
    size_t max_index = 0;
    // Marks two points on either side of the maximum for clearing, so that the next round finds
    // another peak. The final round clears nothing.
    if (i != num_peaks - 1) {
      min_index = index > 2 ? index - 2 : 0;
      max_index = std::min(length - 1, index + 2);
    }
    if (index == 0) {
      // No left neighbour: take the value as is.
      peak_value[i] = data[0];
      peak_index[i] = 0;
    } else if (index == length - 2) {
      // Still above its right neighbour, so this is a real maximum and the three-point fit
      // applies.
      if (data[index] > data[index + 1]) {
        peak_index[i] = index;
        ParabolicFit(&data[index - 1], fs_mult, &peak_index[i], &peak_value[i]);
      } else {
        // Linear interpolation toward the next value.
        peak_value[i] = static_cast<int16_t>((data[index] + data[index + 1]) >> 1);
        // Halfway between two points on the fine grid: index 10 with fs_mult 2 gives 42, between
        // 40 and 44.
        peak_index[i] = (index * 2 + 1) * static_cast<size_t>(fs_mult);
      }
    } else {
      peak_index[i] = index;
      ParabolicFit(&data[index - 1], fs_mult, &peak_index[i], &peak_value[i]);
    }
    if (i != num_peaks - 1) WebRtcSpl_ZerosArrayW16(&data[min_index], max_index - min_index + 1);
  }
}

void DspHelper::ParabolicFit(const int16_t* signal_points, int fs_mult, size_t* peak_index,
                             int16_t* peak_value) {
  static const uint16_t kFit1[3] = {0, 8, 16};
  static const uint16_t kFit2[5] = {0, 4, 8, 12, 16};
  static const uint16_t kFit4[9] = {0, 2, 4, 6, 8, 10, 12, 14, 16};
  static const uint16_t kFitOther[13] = {0, 1, 3, 4, 5, 7, 8, 9, 11, 12, 13, 15, 16};
  const uint16_t* fit_index = fs_mult == 1 ? kFit1 : fs_mult == 2 ? kFit2 : fs_mult == 4 ? kFit4 : kFitOther;
  const size_t centre = static_cast<size_t>(fs_mult);

  // The parabola through the three points is den / 2 * t^2 + num / 2 * t + y0, with t = 0 at the
  // left point and t = 1 at the centre. In table units x = 240 * t, so the top lies at x = -120 *
  // num / den; the comparisons below multiply by -den to avoid the division.
  const int32_t num = signal_points[0] * -3 + signal_points[1] * 4 - signal_points[2];
  const int32_t den = signal_points[0] + signal_points[1] * -2 + signal_points[2];
  const int32_t temp = num * 120;
  const int16_t stp = static_cast<int16_t>(kParabolaCoefficients[fit_index[centre]][0] -
                                           kParabolaCoefficients[fit_index[centre - 1]][0]);
  // The boundary halfway between the centre and the grid position to its left. Points 100, 200,
  // 160 with fs_mult 2 put the top at x = 291; the boundaries are 210 and 270, so it moves one
  // step right to x = 300, where the fitted value is 203.
  const int16_t strt = static_cast<int16_t>(
      (kParabolaCoefficients[fit_index[centre]][0] + kParabolaCoefficients[fit_index[centre - 1]][0]) / 2);
  auto fitted_value = [&](size_t row) {
    const int16_t* c = kParabolaCoefficients[fit_index[row]];
    return static_cast<int16_t>((den * c[1] + num * c[2] + signal_points[0] * 256) / 256);
  };
  if (temp < -den * strt) {
    // Peak left of the centre point.
    int flag = 1;
    // Moves the boundary outward one grid step at a time. Stopping at fs_mult steps keeps the row
    // index from going below 0 here and past the last fit entry on the right side.
    int32_t lmt = strt - stp;
    while (flag < fs_mult && temp <= -den * lmt) {
      ++flag;
      lmt -= stp;
    }
    *peak_value = fitted_value(centre - static_cast<size_t>(flag));
    *peak_index = *peak_index * 2 * centre - static_cast<size_t>(flag);
  } else if (temp > -den * (strt + stp)) {
    // Peak right of the centre point.
    int flag = 1;
    int32_t lmt = strt + 2 * stp;
    while (flag < fs_mult && temp >= -den * lmt) {
      ++flag;
      lmt += stp;
    }
    *peak_value = fitted_value(centre + static_cast<size_t>(flag));
    *peak_index = *peak_index * 2 * centre + static_cast<size_t>(flag);
  } else {
    *peak_value = signal_points[1];
    *peak_index = *peak_index * 2 * centre;
  }
}

size_t DspHelper::MinDistortion(const int16_t* signal, size_t min_lag, size_t max_lag, size_t length,
                                int32_t* distortion_value) {
  size_t best_index = 0;
  int32_t min_distortion = INT32_MAX;
  for (size_t lag = min_lag; lag <= max_lag; ++lag) {
    // Differences reach 65535, so the sum fits 32 bits for lengths up to 32768.
    int32_t sum_diff = 0;
    const int16_t* data1 = signal;
    const int16_t* data2 = signal - lag;
    for (size_t j = 0; j < length; ++j) sum_diff += std::abs(data1[j] - data2[j]);
    if (sum_diff < min_distortion) {
      min_distortion = sum_diff;
      best_index = lag;
    }
  }
  *distortion_value = min_distortion;
  return best_index;
}

void DspHelper::CrossFade(const int16_t* input1, const int16_t* input2, size_t length, int16_t* mix_factor,
                          int16_t factor_decrement, int16_t* output) {
  int16_t factor = *mix_factor;
  // The two weights move by the same amount in opposite directions, so they keep adding up to
  // 16384. Neither is clamped: the caller must end the fade before the factor drops below 0.
  int16_t complement_factor = static_cast<int16_t>(16384 - factor);
  for (size_t i = 0; i < length; ++i) {
    output[i] = static_cast<int16_t>((factor * input1[i] + complement_factor * input2[i] + 8192) >> 14);
    factor = static_cast<int16_t>(factor - factor_decrement);
    complement_factor = static_cast<int16_t>(complement_factor + factor_decrement);
  }
  *mix_factor = factor;
}

void DspHelper::UnmuteSignal(const int16_t* input, size_t length, int16_t* factor, int increment,
                             int16_t* output) {
  uint16_t factor_16b = static_cast<uint16_t>(*factor);
  int32_t factor_32b = (static_cast<int32_t>(factor_16b) << 6) + 32;
  for (size_t i = 0; i < length; ++i) {
    output[i] = static_cast<int16_t>((factor_16b * input[i] + 8192) >> 14);
    // Held at 0 before the conversion to unsigned, so a negative increment ends in silence. Expand
    // uses this both to raise and to lower its noise.
    factor_32b = std::max(factor_32b + increment, 0);
    factor_16b = static_cast<uint16_t>(std::min(16384, factor_32b >> 6));
  }
  *factor = static_cast<int16_t>(factor_16b);
}

void DspHelper::MuteSignal(int16_t* signal, int mute_slope, size_t length) {
  // 1.0 in Q20 plus the rounding half step. There is no floor at 0, so mute_slope times length
  // should stay within 2^20.
  int32_t factor = (16384 << 6) + 32;
  for (size_t i = 0; i < length; ++i) {
    signal[i] = static_cast<int16_t>(((factor >> 6) * signal[i] + 8192) >> 14);
    factor -= mute_slope;
  }
}

int DspHelper::DownsampleTo4kHz(const int16_t* input, size_t input_length, size_t output_length,
                                int input_rate_hz, bool compensate_delay, int16_t* output) {
  const int16_t* filter_coefficients;
  size_t filter_length;
  int factor;
  size_t filter_delay;
  switch (input_rate_hz) {
    // In each case the factor is the input rate divided by 4000, and the delay is one plus half
    // the filter length, rounded down.
    case 8000:
      filter_length = 3;
      factor = 2;
      filter_coefficients = kDownsample8kHzTbl;
      filter_delay = 1 + 1;
      break;
    case 16000:
      filter_length = 5;
      factor = 4;
      filter_coefficients = kDownsample16kHzTbl;
      filter_delay = 1 + 2;
      break;
    case 32000:
      filter_length = 7;
      factor = 8;
      filter_coefficients = kDownsample32kHzTbl;
      filter_delay = 1 + 3;
      break;
    case 48000:
      filter_length = 7;
      factor = 12;
      filter_coefficients = kDownsample48kHzTbl;
      filter_delay = 1 + 3;
      break;
    default:
      return -1;
  }
  if (!compensate_delay) filter_delay = 0;
  if (input_length < filter_length) return -1;
  // The filter looks back filter_length - 1 samples, so the input pointer starts that far in to
  // stay inside the buffer.
  return WebRtcSpl_DownsampleFast(&input[filter_length - 1], input_length - filter_length + 1, output,
                                  output_length, filter_coefficients, filter_length, factor, filter_delay);
}

int CrossCorrelationWithAutoShift(const int16_t* sequence_1, const int16_t* sequence_2, size_t sequence_1_length,
                                  size_t cross_correlation_length, int cross_correlation_step,
                                  int32_t* cross_correlation) {
  const int16_t max_1 = WebRtcSpl_MaxAbsValueW16(sequence_1, sequence_1_length);
  // With step -1 and 54 lags this is -53, so the peak search starts 53 samples before sequence_2
  // and covers every sample the correlation reads.
  const int sequence_2_shift = cross_correlation_step * (static_cast<int>(cross_correlation_length) - 1);
  const int16_t* sequence_2_start = sequence_2_shift >= 0 ? sequence_2 : sequence_2 + sequence_2_shift;
  const size_t sequence_2_length = sequence_1_length + static_cast<size_t>(std::abs(sequence_2_shift));
  const int16_t max_2 = WebRtcSpl_MaxAbsValueW16(sequence_2_start, sequence_2_length);
  // Shift so that length * max_1 * max_2 stays within 31 bits.
  int32_t factor = 0;
  if (sequence_1_length > 0) {
    // For 60 samples with both peaks at 16384, the quotient is 7, which has 3 bits, so products
    // are shifted down by 3.
    factor = (max_1 * max_2) / static_cast<int32_t>(0x7FFFFFFF / sequence_1_length);
  }
  const int scaling = factor == 0 ? 0 : 32 - WebRtcSpl_CountLeadingZeros32(static_cast<uint32_t>(factor));
  WebRtcSpl_CrossCorrelation(cross_correlation, sequence_1, sequence_2, sequence_1_length,
                             cross_correlation_length, scaling, cross_correlation_step);
  return scaling;
}

}  // namespace zvmorvik
