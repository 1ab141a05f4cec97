// Division, square root, energies, correlations, FIR/IIR filters and the
// Levinson-Durbin recursion. 32-bit intermediate results wrap in two's
// complement exactly as the fixed-point formats assume; wider sums are taken
// in 64 bits where a format says so.
#include <cstdlib>

#include "audio/jitter/signal_processing_library.h"

namespace zvmorvik {

namespace {

// Splits a 32-bit value into the high word and the next 15 bits.
inline void ToHiLow(int32_t value, int16_t* hi, int16_t* low) {
  *hi = static_cast<int16_t>(value >> 16);
  *low = static_cast<int16_t>((value - (static_cast<int32_t>(*hi) * 65536)) >> 1);
}

// Inverse of ToHiLow except for the lowest bit, which the split drops: 5 becomes hi 0, low 2 and
// comes back as 4. low is never negative after a split, so hi alone carries the sign.
inline int32_t FromHiLow(int16_t hi, int16_t low) {
  return WebRtcSpl_Wrap32(int64_t{hi} * 65536 + int64_t{low} * 2);
}

// INT32_MIN has no positive counterpart and comes back unchanged, still negative.
inline int32_t Abs32(int32_t v) { return v < 0 ? WebRtcSpl_Wrap32(-int64_t{v}) : v; }

constexpr int kLevinsonMaxOrder = 20;

}  // namespace

uint32_t WebRtcSpl_DivU32U16(uint32_t num, uint16_t den) {
  if (den == 0) return 0xFFFFFFFFu;
  return num / den;
}

int32_t WebRtcSpl_DivW32W16(int32_t num, int16_t den) {
  if (den == 0) return 0x7FFFFFFF;
  if (num == INT32_MIN && den == -1) return 0x7FFFFFFF;  // the one quotient that does not fit
  return num / den;
}

// The quotient must fit 16 bits, because the cast keeps only its low half: 65536 / 1 gives 0.
int16_t WebRtcSpl_DivW32W16ResW16(int32_t num, int16_t den) {
  if (den == 0) return 32767;
  return static_cast<int16_t>(WebRtcSpl_DivW32W16(num, den));
}

// Binary long division on magnitudes, one quotient bit per pass, with the sign put back at the
// end. For 1 / 2 the first pass sets a bit and 30 shifts follow, giving 2^30, or 0.5. If |num| >=
// |den|, or den is 0, every bit is set and the magnitude stops at 2^31 - 1.
int32_t WebRtcSpl_DivResultInQ31(int32_t num, int32_t den) {
  if (num == 0) return 0;
  int change_sign = 0;
  uint64_t l_num = static_cast<uint64_t>(std::llabs(int64_t{num}));
  const uint64_t l_den = static_cast<uint64_t>(std::llabs(int64_t{den}));
  if (num < 0) ++change_sign;
  if (den < 0) ++change_sign;
  uint32_t div = 0;
  for (int k = 0; k < 31; ++k) {
    div <<= 1;
    l_num <<= 1;
    if (l_num >= l_den) {
      l_num -= l_den;
      div += 1;
    }
  }
  const int32_t result = static_cast<int32_t>(div);
  return change_sign == 1 ? -result : result;
}

// The denominator must be positive and normalised (den_hi >= 16384), otherwise the 16-bit
// reciprocal does not fit. num should be non-negative and no larger than the denominator, since
// the last shift by 3 wraps bigger quotients. Precision is slightly below exact: num 2^29 over
// 2^30 gives 1073741816, just under 0.5 in Q31.
int32_t WebRtcSpl_DivW32HiLow(int32_t num, int16_t den_hi, int16_t den_low) {
  // First approximation of 1 / den in Q14. 2^29 - 1 rather than 2^29 keeps the
  // quotient inside 16 bits for a normalised den_hi of exactly 16384.
  const int16_t approx = static_cast<int16_t>(WebRtcSpl_DivW32W16(0x1FFFFFFF, den_hi));
  // den * approx in Q30.
  int32_t tmp = WebRtcSpl_Wrap32((int64_t{den_hi} * approx * 2) + (((int64_t{den_low} * approx) >> 15) * 2));
  // 2.0 - den * approx in Q30.
  tmp = WebRtcSpl_Wrap32(int64_t{0x7FFFFFFF} - tmp);
  int16_t tmp_hi, tmp_low;
  ToHiLow(tmp, &tmp_hi, &tmp_low);
  // 1 / den in Q29 (one Newton-Raphson step).
  tmp = WebRtcSpl_Wrap32((int64_t{tmp_hi} * approx + ((int64_t{tmp_low} * approx) >> 15)) * 2);
  ToHiLow(tmp, &tmp_hi, &tmp_low);
  int16_t num_hi, num_low;
  ToHiLow(num, &num_hi, &num_low);
  // num * (1 / den) in Q28, then Q31.
  tmp = WebRtcSpl_Wrap32(int64_t{num_hi} * tmp_hi + ((int64_t{num_hi} * tmp_low) >> 15) +
                         ((int64_t{num_low} * tmp_hi) >> 15));
  return WebRtcSpl_ShiftW32(tmp, 3);
}

int32_t WebRtcSpl_SqrtFloor(int32_t value) {
  // Restoring square root: root holds 2 * sqrt while the bits are decided.
  int64_t remaining = value;
  int64_t root = 0;
  for (int n = 15; n >= 0; --n) {
    // With r the root so far, trial is (r + 2^n)^2 - r^2, the amount that setting bit n would take
    // from the remainder. For 10, bit 1 takes 4 and bit 0 takes 5, leaving 1 and a result of 3. A
    // negative value fails every test and gives 0.
    const int64_t trial = (root + (int64_t{1} << n)) << n;
    if (remaining >= trial) {
      remaining -= trial;
      root |= int64_t{2} << n;
    }
  }
  return static_cast<int32_t>(root >> 1);
}

// Finds the right shift each square needs so that `times` of them add up within 31 bits. For a
// peak of 32767 and times 160, nbits is 8 and the square has 1 spare bit, so the shift is 7; a
// peak of 1000 has 11 spare bits and needs none.
int16_t WebRtcSpl_GetScalingSquare(const int16_t* in_vector, size_t in_vector_length, size_t times) {
  const int16_t nbits = WebRtcSpl_GetSizeInBits(static_cast<uint32_t>(times));
  int32_t smax = 0;
  for (size_t i = 0; i < in_vector_length; ++i) {
    const int32_t a = std::abs(static_cast<int32_t>(in_vector[i]));
    if (a > smax) smax = a;
  }
  if (smax == 0) return 0;
  const int16_t t = WebRtcSpl_NormW32(smax * smax);
  return t > nbits ? 0 : static_cast<int16_t>(nbits - t);
}

// The true energy is about the result times 2^scale_factor, so energies of two vectors compare
// only after their scales are aligned. An empty or silent vector gives 0 with scale 0.
int32_t WebRtcSpl_Energy(const int16_t* vector, size_t vector_length, int* scale_factor) {
  const int scaling = WebRtcSpl_GetScalingSquare(vector, vector_length, vector_length);
  int64_t energy = 0;
  for (size_t i = 0; i < vector_length; ++i) energy += (vector[i] * vector[i]) >> scaling;
  *scale_factor = scaling;
  return WebRtcSpl_Wrap32(energy);
}

int32_t WebRtcSpl_DotProductWithScale(const int16_t* vector1, const int16_t* vector2, size_t length, int scaling) {
  int64_t sum = 0;
  // Each product is shifted before it is added, so the rounding towards minus infinity
  // accumulates: products 3 and -3 with scaling 1 add 1 and -2, giving -1.
  for (size_t i = 0; i < length; ++i) sum += (vector1[i] * vector2[i]) >> scaling;
  return WebRtcSpl_Wrap32(sum);
}

void WebRtcSpl_CrossCorrelationC(int32_t* cross_correlation, const int16_t* seq1, const int16_t* seq2,
                                 size_t dim_seq, size_t dim_cross_correlation, int right_shifts, int step_seq2) {
  for (size_t k = 0; k < dim_cross_correlation; ++k) {
    int64_t corr = 0;
    for (size_t i = 0; i < dim_seq; ++i) corr += (seq1[i] * seq2[i]) >> right_shifts;
    // seq1 stays put while seq2 slides by one lag. A negative step walks backwards, so the samples
    // before seq2 must then be readable.
    seq2 += step_seq2;
    cross_correlation[k] = WebRtcSpl_Wrap32(corr);
  }
}

namespace {
// Sums in Q12 are limited so that (sum + 2048) >> 12 stays within 16 bits.
constexpr int64_t kQ12SumMin = -134217728;
// One more would round to 32768: 134215679 + 2048 is 2^27 - 1, which shifts down to 32767.
constexpr int64_t kQ12SumMax = 134215679;

inline int16_t RoundQ12(int64_t sum) {
  if (sum < kQ12SumMin) sum = kQ12SumMin;
  if (sum > kQ12SumMax) sum = kQ12SumMax;
  return static_cast<int16_t>((sum + 2048) >> 12);
}
}  // namespace

void WebRtcSpl_FilterMAFastQ12(const int16_t* in_ptr, int16_t* out_ptr, const int16_t* B, size_t B_length,
                               size_t length) {
  for (size_t i = 0; i < length; ++i) {
    int64_t sum = 0;
    // The first outputs use only the taps whose input exists, which equals a history of zeros.
    // Input is read again for later outputs, so out_ptr must not overlap in_ptr.
    const size_t taps = i + 1 < B_length ? i + 1 : B_length;
    for (size_t j = 0; j < taps; ++j) sum += int64_t{B[j]} * in_ptr[i - j];
    out_ptr[i] = RoundQ12(sum);
  }
}

void WebRtcSpl_FilterARFastQ12(const int16_t* data_in, int16_t* data_out, const int16_t* coefficients,
                               size_t coefficients_length, size_t data_length) {
  for (size_t i = 0; i < data_length; ++i) {
    // The result is not divided by coefficients[0], so it acts as an input gain and 4096 means
    // unity. At least one coefficient is required.
    const int64_t sum = int64_t{coefficients[0]} * data_in[i];
    int64_t feedback = 0;
    const size_t taps = i + 1 < coefficients_length ? i + 1 : coefficients_length;
    // Feedback uses outputs already rounded and saturated. With coefficients {4096, -2048}, the
    // input 1000, 0, 0 gives 1000, 500, 250.
    for (size_t j = 1; j < taps; ++j) feedback += int64_t{coefficients[j]} * data_out[i - j];
    data_out[i] = RoundQ12(sum - feedback);
  }
}

int WebRtcSpl_DownsampleFastC(const int16_t* data_in, size_t data_in_length, int16_t* data_out,
                              size_t data_out_length, const int16_t* coefficients, size_t coefficients_length,
                              int factor, size_t delay) {
  if (data_out_length == 0 || coefficients_length == 0 || factor <= 0) return -1;
  // One past the last input index used: delay 1, factor 2 and 3 outputs read up to index 5 and
  // need 6 samples. On failure nothing is written.
  const size_t endpos = delay + static_cast<size_t>(factor) * (data_out_length - 1) + 1;
  if (data_in_length < endpos) return -1;
  size_t k = 0;
  for (size_t i = delay; i < endpos; i += static_cast<size_t>(factor), ++k) {
    int64_t sum = 2048;
    for (size_t j = 0; j < coefficients_length && j <= i; ++j) {
      sum += int64_t{coefficients[j]} * data_in[i - j];
    }
    data_out[k] = WebRtcSpl_SatW64ToW16(sum >> 12);
  }
  return 0;
}

// Solves for the predictor one order at a time, keeping A in Q27 and the residual energy Alpha as
// a normalised value plus exponent. For order 1 with r = {2^30, 2^29} it yields k[0] = -16384 and
// a[1] = -2048, both -0.5.
int16_t WebRtcSpl_LevinsonDurbin(const int32_t* r, int16_t* a, int16_t* k, size_t order) {
  if (order == 0 || order > static_cast<size_t>(kLevinsonMaxOrder)) return 0;
  int16_t r_hi[kLevinsonMaxOrder + 1], r_low[kLevinsonMaxOrder + 1];
  int16_t a_hi[kLevinsonMaxOrder + 1] = {}, a_low[kLevinsonMaxOrder + 1] = {};
  int16_t a_upd_hi[kLevinsonMaxOrder + 1] = {}, a_upd_low[kLevinsonMaxOrder + 1] = {};
  int16_t k_hi, k_low, alpha_hi, alpha_low, tmp_hi, tmp_low;

  // Normalise the auto-correlation and keep it in high/low form.
  int16_t norm = WebRtcSpl_NormW32(r[0]);
  // One common shift keeps the ratios between lags. It is chosen from r[0], so no other lag may
  // exceed r[0] in magnitude or it would wrap.
  for (size_t i = 0; i <= order; ++i) ToHiLow(WebRtcSpl_ShiftW32(r[i], norm), &r_hi[i], &r_low[i]);

  // K = A[1] = -R[1] / R[0].
  int32_t t2 = WebRtcSpl_ShiftW32(r[1], norm);  // Q31
  int32_t t1 = WebRtcSpl_DivW32HiLow(Abs32(t2), r_hi[0], r_low[0]);
  if (t2 > 0) t1 = -t1;
  ToHiLow(t1, &k_hi, &k_low);
  k[0] = k_hi;
  // Coefficients can exceed 1.0, so Q27 leaves room up to +/-16.
  t1 >>= 4;  // A[1] in Q27
  ToHiLow(t1, &a_hi[1], &a_low[1]);

  // Alpha = R[0] * (1 - K^2).
  auto one_minus_k_squared = [](int16_t khi, int16_t klow) {
    int32_t kk = WebRtcSpl_Wrap32((((int64_t{khi} * klow) >> 14) + int64_t{khi} * khi) * 2);  // Q31
    kk = Abs32(kk);
    return WebRtcSpl_Wrap32(int64_t{0x7FFFFFFF} - kk);
  };
  ToHiLow(one_minus_k_squared(k_hi, k_low), &tmp_hi, &tmp_low);
  t1 = WebRtcSpl_Wrap32((int64_t{r_hi[0]} * tmp_hi + ((int64_t{r_hi[0]} * tmp_low) >> 15) +
                         ((int64_t{r_low[0]} * tmp_hi) >> 15)) * 2);
  int16_t alpha_exp = WebRtcSpl_NormW32(t1);
  ToHiLow(WebRtcSpl_ShiftW32(t1, alpha_exp), &alpha_hi, &alpha_low);

  for (size_t i = 2; i <= order; ++i) {
    // t1 = R[i] + sum_{j=1}^{i-1} R[j] * A[i-j], in Q31.
    int64_t acc = 0;
    for (size_t j = 1; j < i; ++j) {
      // Q31 times Q27 gives Q27 after the doubling; the low-by-low product is too small to matter
      // and is left out.
      acc += WebRtcSpl_Wrap32(int64_t{r_hi[j]} * a_hi[i - j] * 2 +
                              (((int64_t{r_hi[j]} * a_low[i - j]) >> 15) +
                               ((int64_t{r_low[j]} * a_hi[i - j]) >> 15)) * 2);
      acc = WebRtcSpl_Wrap32(acc);
    }
    t1 = WebRtcSpl_Wrap32(acc * 16);
    // R[i] enters with weight 1.0 because A[0] is 1.
    t1 = WebRtcSpl_Wrap32(int64_t{t1} + FromHiLow(r_hi[i], r_low[i]));

    // K = -t1 / Alpha.
    int32_t t3 = WebRtcSpl_DivW32HiLow(Abs32(t1), alpha_hi, alpha_low);
    if (t1 > 0) t3 = -t3;
    // Undo Alpha's normalisation, saturating when it would overflow.
    norm = WebRtcSpl_NormW32(t3);
    // The stored Alpha is 2^alpha_exp too large, so the quotient is shifted up by as much. Zero is
    // tested separately because its norm is reported as 0, which would otherwise lead to
    // saturation.
    if (alpha_exp <= norm || t3 == 0) {
      t3 = WebRtcSpl_ShiftW32(t3, alpha_exp);
    } else {
      t3 = t3 > 0 ? INT32_MAX : INT32_MIN;
    }
    ToHiLow(t3, &k_hi, &k_low);
    k[i - 1] = k_hi;
    // The limit is about 0.9995 in Q15 and also catches the saturated values above. On this return
    // k is filled up to this entry and a is untouched.
    if (std::abs(static_cast<int32_t>(k_hi)) > 32750) return 0;  // unstable

    // Anew[j] = A[j] + K * A[i-j]; Anew[i] = K.
    for (size_t j = 1; j < i; ++j) {
      int32_t v = FromHiLow(a_hi[j], a_low[j]);
      v = WebRtcSpl_Wrap32(int64_t{v} + (int64_t{k_hi} * a_hi[i - j] + ((int64_t{k_hi} * a_low[i - j]) >> 15) +
                                         ((int64_t{k_low} * a_hi[i - j]) >> 15)) * 2);
      // Results go to separate arrays because A[i-j] must still hold its old value when its mirror
      // entry is computed.
      ToHiLow(v, &a_upd_hi[j], &a_upd_low[j]);
    }
    ToHiLow(t3 >> 4, &a_upd_hi[i], &a_upd_low[i]);

    // Alpha *= (1 - K^2).
    ToHiLow(one_minus_k_squared(k_hi, k_low), &tmp_hi, &tmp_low);
    t1 = WebRtcSpl_Wrap32((int64_t{alpha_hi} * tmp_hi + ((int64_t{alpha_hi} * tmp_low) >> 15) +
                           ((int64_t{alpha_low} * tmp_hi) >> 15)) * 2);
    norm = WebRtcSpl_NormW32(t1);
    ToHiLow(WebRtcSpl_ShiftW32(t1, norm), &alpha_hi, &alpha_low);
    // Exponents add up over the orders, since Alpha is normalised afresh each time.
    alpha_exp = static_cast<int16_t>(alpha_exp + norm);

    for (size_t j = 1; j <= i; ++j) {
      a_hi[j] = a_upd_hi[j];
      a_low[j] = a_upd_low[j];
    }
  }

  // A[0] = 1.0; A[1..order] from Q27 to Q12 with rounding.
  a[0] = 4096;
  for (size_t i = 1; i <= order; ++i) {
    const int32_t v = FromHiLow(a_hi[i], a_low[i]);
    // Doubling gives Q28 and the high word of that is Q12: 0.5 is 2^26 in Q27 and becomes 2048.
    // Coefficients must stay within +/-8 to fit.
    a[i] = static_cast<int16_t>(WebRtcSpl_Wrap32(int64_t{v} * 2 + 32768) >> 16);
  }
  return 1;
}

}  // namespace zvmorvik
