// Filter bank, band energies, Gaussian evaluation and minimum tracking of the
// voice-activity detector.
#include "audio/jitter/vad_core.h"

namespace zvmorvik {

namespace {

constexpr int16_t kAllPassCoefsQ13[2] = {5243, 1392};  // halving branches
constexpr int16_t kAllPassCoefsQ15[2] = {20972, 5571};  // band-split branches
constexpr int16_t kHpZeroCoefs[3] = {6631, -13262, 6631};
constexpr int16_t kHpPoleCoefs[3] = {16384, -7756, 5620};
constexpr int16_t kOffsetVector[kVadNumChannels] = {368, 368, 272, 176, 176, 176};
constexpr int16_t kLogConst = 24660;          // 160 * log10(2) in Q9
constexpr int16_t kLogEnergyIntPart = 14336;  // 14 in Q10
constexpr int32_t kCompVar = 22005;
constexpr int16_t kLog2Exp = 5909;  // log2(e) in Q12
constexpr int16_t kSmoothingDown = 6553;
constexpr int16_t kSmoothingUp = 32439;

// One first-order all-pass branch over every second input sample; the state
// is one value in Q(-1).
void AllPassFilter(const int16_t* data_in, size_t data_length, int16_t filter_coefficient, int16_t* filter_state,
                   int16_t* data_out) {
  int32_t state32 = static_cast<int32_t>(static_cast<uint32_t>(*filter_state) << 16);  // Q15
  for (size_t i = 0; i < data_length; ++i) {
    const int32_t tmp32 = WebRtcSpl_Wrap32(int64_t{state32} + filter_coefficient * *data_in);
    const int16_t tmp16 = static_cast<int16_t>(tmp32 >> 16);  // Q(-1)
    *data_out++ = tmp16;
    state32 = WebRtcSpl_Wrap32((int64_t{*data_in} * (1 << 14) - filter_coefficient * tmp16) * 2);  // Q15
    data_in += 2;
  }
  *filter_state = static_cast<int16_t>(state32 >> 16);
}

// Splits a band into its upper and lower halves at half the rate.
void SplitFilter(const int16_t* data_in, size_t data_length, int16_t* upper_state, int16_t* lower_state,
                 int16_t* hp_data_out, int16_t* lp_data_out) {
  const size_t half_length = data_length >> 1;
  AllPassFilter(&data_in[0], half_length, kAllPassCoefsQ15[0], upper_state, hp_data_out);
  AllPassFilter(&data_in[1], half_length, kAllPassCoefsQ15[1], lower_state, lp_data_out);
  for (size_t i = 0; i < half_length; ++i) {
    const int16_t upper = hp_data_out[i];
    hp_data_out[i] = static_cast<int16_t>(upper - lp_data_out[i]);
    lp_data_out[i] = static_cast<int16_t>(lp_data_out[i] + upper);
  }
}

// Second-order high pass removing 0..80 Hz (Q14 coefficients).
void HighPassFilter(const int16_t* data_in, size_t data_length, int16_t* filter_state, int16_t* data_out) {
  for (size_t i = 0; i < data_length; ++i) {
    int32_t tmp32 = kHpZeroCoefs[0] * data_in[i];
    tmp32 += kHpZeroCoefs[1] * filter_state[0];
    tmp32 += kHpZeroCoefs[2] * filter_state[1];
    filter_state[1] = filter_state[0];
    filter_state[0] = data_in[i];
    tmp32 -= kHpPoleCoefs[1] * filter_state[2];
    tmp32 -= kHpPoleCoefs[2] * filter_state[3];
    filter_state[3] = filter_state[2];
    filter_state[2] = static_cast<int16_t>(tmp32 >> 14);
    data_out[i] = filter_state[2];
  }
}

// 10 * log10(energy) in Q4 plus the band's offset; raises the total-power
// indicator while it is at most kVadMinEnergy.
void LogOfEnergy(const int16_t* data_in, size_t data_length, int16_t offset, int16_t* total_energy,
                 int16_t* log_energy) {
  int tot_rshifts = 0;
  uint32_t energy = static_cast<uint32_t>(WebRtcSpl_Energy(data_in, data_length, &tot_rshifts));
  if (energy == 0) {
    *log_energy = offset;
    return;
  }
  // Normalise to 15 bits (17 leading zeros).
  const int normalizing_rshifts = 17 - WebRtcSpl_NormU32(energy);
  tot_rshifts += normalizing_rshifts;
  if (normalizing_rshifts < 0) {
    energy <<= -normalizing_rshifts;
  } else {
    energy >>= normalizing_rshifts;
  }
  // log2 in Q10: 14 plus the linear approximation of the fraction.
  const int16_t log2_energy = static_cast<int16_t>(kLogEnergyIntPart + ((energy & 0x00003FFF) >> 4));
  int16_t value = static_cast<int16_t>(((kLogConst * log2_energy) >> 19) + ((tot_rshifts * kLogConst) >> 9));
  if (value < 0) value = 0;
  *log_energy = static_cast<int16_t>(value + offset);
  if (*total_energy <= kVadMinEnergy) {
    if (tot_rshifts >= 0) {
      *total_energy = static_cast<int16_t>(*total_energy + kVadMinEnergy + 1);
    } else {
      *total_energy = static_cast<int16_t>(*total_energy + static_cast<int16_t>(energy >> -tot_rshifts));
    }
  }
}

}  // namespace

void WebRtcVad_Downsampling(const int16_t* signal_in, int16_t* signal_out, int32_t* filter_state,
                            size_t in_length) {
  int32_t tmp32_1 = filter_state[0];
  int32_t tmp32_2 = filter_state[1];
  const size_t half_length = in_length >> 1;
  for (size_t n = 0; n < half_length; ++n) {
    // Upper branch on the even sample.
    const int16_t a = static_cast<int16_t>((tmp32_1 >> 1) + ((kAllPassCoefsQ13[0] * *signal_in) >> 14));
    *signal_out = a;
    tmp32_1 = static_cast<int32_t>(*signal_in++) - ((kAllPassCoefsQ13[0] * a) >> 12);
    // Lower branch on the odd sample.
    const int16_t b = static_cast<int16_t>((tmp32_2 >> 1) + ((kAllPassCoefsQ13[1] * *signal_in) >> 14));
    *signal_out = static_cast<int16_t>(*signal_out + b);
    ++signal_out;
    tmp32_2 = static_cast<int32_t>(*signal_in++) - ((kAllPassCoefsQ13[1] * b) >> 12);
  }
  filter_state[0] = tmp32_1;
  filter_state[1] = tmp32_2;
}

int16_t WebRtcVad_CalculateFeatures(VadInstT* self, const int16_t* data_in, size_t data_length,
                                    int16_t* features) {
  int16_t total_energy = 0;
  // At most 240 samples: 120 after the first split, 60 after the second.
  int16_t hp_120[120], lp_120[120];
  int16_t hp_60[60], lp_60[60];
  const size_t half_data_length = data_length >> 1;
  size_t length = half_data_length;

  // 0..4000 Hz -> 2000..4000 and 0..2000.
  SplitFilter(data_in, data_length, &self->upper_state[0], &self->lower_state[0], hp_120, lp_120);
  // 2000..4000 -> 3000..4000 (band 5) and 2000..3000 (band 4).
  SplitFilter(hp_120, length, &self->upper_state[1], &self->lower_state[1], hp_60, lp_60);
  length >>= 1;
  LogOfEnergy(hp_60, length, kOffsetVector[5], &total_energy, &features[5]);
  LogOfEnergy(lp_60, length, kOffsetVector[4], &total_energy, &features[4]);
  // 0..2000 -> 1000..2000 (band 3) and 0..1000.
  length = half_data_length;
  SplitFilter(lp_120, length, &self->upper_state[2], &self->lower_state[2], hp_60, lp_60);
  length >>= 1;
  LogOfEnergy(hp_60, length, kOffsetVector[3], &total_energy, &features[3]);
  // 0..1000 -> 500..1000 (band 2) and 0..500.
  SplitFilter(lp_60, length, &self->upper_state[3], &self->lower_state[3], hp_120, lp_120);
  length >>= 1;
  LogOfEnergy(hp_120, length, kOffsetVector[2], &total_energy, &features[2]);
  // 0..500 -> 250..500 (band 1) and 0..250.
  SplitFilter(lp_120, length, &self->upper_state[4], &self->lower_state[4], hp_60, lp_60);
  length >>= 1;
  LogOfEnergy(hp_60, length, kOffsetVector[1], &total_energy, &features[1]);
  // 80..250 Hz (band 0).
  HighPassFilter(lp_60, length, self->hp_filter_state, hp_120);
  LogOfEnergy(hp_120, length, kOffsetVector[0], &total_energy, &features[0]);
  return total_energy;
}

int32_t WebRtcVad_GaussianProbability(int16_t input, int16_t mean, int16_t std, int16_t* delta) {
  // 1 / std in Q10 (Q17 / Q7), rounded.
  const int32_t tmp32 = 131072 + (std >> 1);
  const int16_t inv_std = static_cast<int16_t>(WebRtcSpl_DivW32W16(tmp32, std));
  // 1 / std^2 in Q14.
  const int16_t inv_std_q8 = static_cast<int16_t>(inv_std >> 2);
  const int16_t inv_std2 = static_cast<int16_t>((inv_std_q8 * inv_std_q8) >> 2);
  const int16_t diff = static_cast<int16_t>(static_cast<int16_t>(input * 8) - mean);  // Q7
  *delta = static_cast<int16_t>((inv_std2 * diff) >> 10);                              // Q11
  // (x - m)^2 / (2 std^2) in Q10.
  const int32_t exponent = (*delta * diff) >> 9;
  int16_t exp_value = 0;
  // The exponent is a square: a negative value only comes from the 16-bit
  // delta wrapping for a feature very far from the mean, whose probability
  // is 0 (and a negative shift below would be undefined).
  if (exponent >= 0 && exponent < kCompVar) {
    // exp(-e) = 2^(-log2(e) * e), integer part as a shift, fraction linear.
    const int16_t u = static_cast<int16_t>((kLog2Exp * exponent) >> 12);
    const int16_t neg = static_cast<int16_t>(-u);
    exp_value = static_cast<int16_t>(0x0400 | (neg & 0x03FF));
    const int16_t shift = static_cast<int16_t>((static_cast<int16_t>(u - 1) >> 10) + 1);
    exp_value = static_cast<int16_t>(exp_value >> shift);
  }
  return inv_std * exp_value;  // Q20
}

int16_t WebRtcVad_FindMinimum(VadInstT* self, int16_t feature_value, int channel) {
  const int offset = channel << 4;
  int16_t* age = &self->index_vector[offset];
  int16_t* smallest_values = &self->low_value_vector[offset];

  // Age every value; drop those 100 frames old (larger values shift down).
  for (int i = 0; i < 16; ++i) {
    if (age[i] != 100) {
      age[i]++;
    } else {
      for (int j = i; j < 15; ++j) {
        smallest_values[j] = smallest_values[j + 1];
        age[j] = age[j + 1];
      }
      age[15] = 101;
      smallest_values[15] = 10000;
    }
  }

  // Insert a new small value in sorted position.
  int position = -1;
  if (feature_value < smallest_values[15]) {
    position = 0;
    while (!(feature_value < smallest_values[position])) ++position;
  }
  if (position > -1) {
    for (int i = 15; i > position; --i) {
      smallest_values[i] = smallest_values[i - 1];
      age[i] = age[i - 1];
    }
    smallest_values[position] = feature_value;
    age[position] = 1;
  }

  int16_t current_median = 1600;
  if (self->frame_counter > 2) {
    current_median = smallest_values[2];
  } else if (self->frame_counter > 0) {
    current_median = smallest_values[0];
  }
  int16_t alpha = 0;
  if (self->frame_counter > 0) alpha = current_median < self->mean_value[channel] ? kSmoothingDown : kSmoothingUp;
  int32_t tmp32 = (alpha + 1) * self->mean_value[channel];
  tmp32 += (32767 - alpha) * current_median;
  tmp32 += 16384;
  self->mean_value[channel] = static_cast<int16_t>(tmp32 >> 15);
  return self->mean_value[channel];
}

}  // namespace zvmorvik
