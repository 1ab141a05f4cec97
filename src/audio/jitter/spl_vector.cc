// Vector arithmetic, extrema and the function table.
#include <cstdlib>
#include <cstring>

#include "audio/jitter/signal_processing_library.h"

namespace zvmorvik {

// Each entry is a const pointer bound where it is defined to the plain routine further down, so
// WebRtcSpl_Init has nothing to select.
const MaxAbsValueW16 WebRtcSpl_MaxAbsValueW16 = WebRtcSpl_MaxAbsValueW16C;
const MaxAbsValueW32 WebRtcSpl_MaxAbsValueW32 = WebRtcSpl_MaxAbsValueW32C;
const MaxValueW16 WebRtcSpl_MaxValueW16 = WebRtcSpl_MaxValueW16C;
const MaxValueW32 WebRtcSpl_MaxValueW32 = WebRtcSpl_MaxValueW32C;
const MinValueW16 WebRtcSpl_MinValueW16 = WebRtcSpl_MinValueW16C;
const MinValueW32 WebRtcSpl_MinValueW32 = WebRtcSpl_MinValueW32C;
const CrossCorrelation WebRtcSpl_CrossCorrelation = WebRtcSpl_CrossCorrelationC;
const DownsampleFast WebRtcSpl_DownsampleFast = WebRtcSpl_DownsampleFastC;
const ScaleAndAddVectorsWithRound WebRtcSpl_ScaleAndAddVectorsWithRound = WebRtcSpl_ScaleAndAddVectorsWithRoundC;

void WebRtcSpl_Init() {}

void WebRtcSpl_MemSetW16(int16_t* vector, int16_t set_value, size_t length) {
  for (size_t i = 0; i < length; ++i) vector[i] = set_value;
}

void WebRtcSpl_MemSetW32(int32_t* vector, int32_t set_value, size_t length) {
  for (size_t i = 0; i < length; ++i) vector[i] = set_value;
}

void WebRtcSpl_ZerosArrayW16(int16_t* vector, size_t length) { WebRtcSpl_MemSetW16(vector, 0, length); }

void WebRtcSpl_ZerosArrayW32(int32_t* vector, size_t length) { WebRtcSpl_MemSetW32(vector, 0, length); }

// dest_end points at the last element of the destination, not one past it. With length 3 and
// dest_end = &d[2], source[0] lands in d[2] and source[2] in d[0]. The ranges must not overlap, or
// source samples are overwritten before they are read.
void WebRtcSpl_MemCpyReversedOrder(int16_t* dest_end, const int16_t* source, size_t length) {
  for (size_t i = 0; i < length; ++i) *(dest_end - i) = source[i];
}

// samples must not exceed length, or the read starts before in. memcpy also requires that out does
// not overlap the copied tail.
void WebRtcSpl_CopyFromEndW16(const int16_t* in, size_t length, size_t samples, int16_t* out) {
  std::memcpy(out, in + length - samples, samples * sizeof(int16_t));
}

void WebRtcSpl_VectorBitShiftW16(int16_t* out, size_t length, const int16_t* in, int16_t right_shifts) {
  for (size_t i = 0; i < length; ++i) {
    // A negative count shifts left. It is done as a multiplication because left-shifting a
    // negative value is not portable, and the cast keeps only the low 16 bits: 20000 with -1 gives
    // 40000, stored as -25536. A count of zero takes this arm too and multiplies by 1.
    out[i] = right_shifts > 0 ? static_cast<int16_t>(in[i] >> right_shifts)
                              : static_cast<int16_t>(in[i] * (1 << -right_shifts));
  }
}

void WebRtcSpl_VectorBitShiftW32(int32_t* out, size_t length, const int32_t* in, int16_t right_shifts) {
  for (size_t i = 0; i < length; ++i) {
    out[i] = right_shifts > 0 ? in[i] >> right_shifts : WebRtcSpl_ShiftW32(in[i], -right_shifts);
  }
}

void WebRtcSpl_VectorBitShiftW32ToW16(int16_t* out, size_t length, const int32_t* in, int right_shifts) {
  for (size_t i = 0; i < length; ++i) {
    // Widening to 64 bits before the left shift keeps the high bits, so the narrowing below sees
    // the true value: 20000 with -1 becomes 40000 and is clamped to 32767 instead of wrapping.
    const int64_t v = right_shifts >= 0 ? static_cast<int64_t>(in[i] >> right_shifts)
                                        : static_cast<int64_t>(in[i]) * (int64_t{1} << -right_shifts);
    out[i] = WebRtcSpl_SatW64ToW16(v);
  }
}

// The gain is a fixed-point factor with right_shifts fractional bits: 8192 with a shift of 14
// halves the input. The product of two 16-bit values fits in an int, but the result wraps if it
// exceeds 16 bits.
void WebRtcSpl_ScaleVector(const int16_t* in, int16_t* out, int16_t gain, size_t length, int16_t right_shifts) {
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<int16_t>((in[i] * gain) >> right_shifts);
}

// Differs from WebRtcSpl_ScaleVector only in clamping: 30000 with gain 32767 and shift 14 gives
// 59998, stored as 32767 here but as -5538 there.
void WebRtcSpl_ScaleVectorWithSat(const int16_t* in, int16_t* out, int16_t gain, size_t length,
                                  int16_t right_shifts) {
  for (size_t i = 0; i < length; ++i) out[i] = WebRtcSpl_SatW32ToW16((in[i] * gain) >> right_shifts);
}

// Each product is shifted before the addition, so the gains may use different scales, but each
// term loses its own fraction: inputs 3 and 3 with gains 1 and shifts 1 give 1 + 1 = 2, not 3.
void WebRtcSpl_ScaleAndAddVectors(const int16_t* in1, int16_t gain1, int shift1, const int16_t* in2, int16_t gain2,
                                  int shift2, int16_t* out, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    out[i] = static_cast<int16_t>(((gain1 * in1[i]) >> shift1) + ((gain2 * in2[i]) >> shift2));
  }
}

int WebRtcSpl_ScaleAndAddVectorsWithRoundC(const int16_t* in_vector1, int16_t in_vector1_scale,
                                           const int16_t* in_vector2, int16_t in_vector2_scale, int right_shifts,
                                           int16_t* out_vector, size_t length) {
  // Bad arguments, including an empty vector, return -1 and leave the output untouched.
  if (in_vector1 == nullptr || in_vector2 == nullptr || out_vector == nullptr || length == 0 || right_shifts < 0) {
    return -1;
  }
  // Half of the divisor, so the shift rounds to nearest: with a shift of 2, a sum of 6 gives 2 and
  // 5 gives 1. A shift of zero is handled apart because it would make the shift count here
  // negative.
  const int64_t round_value = right_shifts > 0 ? (int64_t{1} << (right_shifts - 1)) : 0;
  for (size_t i = 0; i < length; ++i) {
    // Two products of -32768 by -32768 add up to 2^31, one more than a 32-bit int holds, hence the
    // 64-bit sum.
    const int64_t sum = int64_t{in_vector1[i]} * in_vector1_scale + int64_t{in_vector2[i]} * in_vector2_scale;
    out_vector[i] = static_cast<int16_t>((sum + round_value) >> right_shifts);
  }
  return 0;
}

// add_constant is added before the shift, so it is in the scale of the product, not of the output.
// Passing 1 << (right_shifts - 1) makes the shift round to nearest.
void WebRtcSpl_AffineTransformVector(int16_t* out, const int16_t* in, int16_t gain, int32_t add_constant,
                                     int16_t right_shifts, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    out[i] = static_cast<int16_t>((int64_t{in[i]} * gain + add_constant) >> right_shifts);
  }
}

// Accumulates into out, which must therefore hold valid samples on entry. Both the scaled term and
// the sum are cut to 16 bits, so a large sum wraps rather than clamps.
void WebRtcSpl_AddAffineVectorToVector(int16_t* out, const int16_t* in, int16_t gain, int32_t add_constant,
                                       int16_t right_shifts, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    out[i] = static_cast<int16_t>(out[i] + static_cast<int16_t>((int64_t{in[i]} * gain + add_constant) >>
                                                                right_shifts));
  }
}

void WebRtcSpl_ElementwiseVectorMult(int16_t* out, const int16_t* in, const int16_t* window, size_t length,
                                     int16_t right_shifts) {
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<int16_t>((in[i] * window[i]) >> right_shifts);
}

// window points at the last coefficient to use and is read backwards: in[0] meets window[0], in[1]
// meets window[-1]. The caller must own length - 1 elements before that pointer.
void WebRtcSpl_ReverseOrderMultArrayElements(int16_t* out, const int16_t* in, const int16_t* window,
                                             size_t length, int16_t right_shifts) {
  for (size_t i = 0; i < length; ++i) {
    out[i] = static_cast<int16_t>((in[i] * *(window - i)) >> right_shifts);
  }
}

void WebRtcSpl_AddVectorsAndShift(int16_t* out, const int16_t* in1, const int16_t* in2, size_t length,
                                  int16_t right_shifts) {
  // The addition is done in int, so 30000 + 30000 with a shift of 1 gives 30000 without
  // overflowing on the way.
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<int16_t>((in1[i] + in2[i]) >> right_shifts);
}

// The magnitude is taken in int because 32768, the magnitude of -32768, does not fit in 16 bits;
// it is reported as 32767. An empty vector gives 0.
int16_t WebRtcSpl_MaxAbsValueW16C(const int16_t* vector, size_t length) {
  int maximum = 0;
  for (size_t i = 0; i < length; ++i) {
    const int a = std::abs(static_cast<int>(vector[i]));
    if (a > maximum) maximum = a;
  }
  return static_cast<int16_t>(maximum > 32767 ? 32767 : maximum);
}

int32_t WebRtcSpl_MaxAbsValueW32C(const int32_t* vector, size_t length) {
  uint32_t maximum = 0;
  for (size_t i = 0; i < length; ++i) {
    const uint32_t v = static_cast<uint32_t>(vector[i]);
    // Negating in unsigned arithmetic is defined even for INT32_MIN, whose magnitude 2^31 has no
    // int32_t form; the return line caps it at 0x7FFFFFFF.
    const uint32_t a = vector[i] < 0 ? 0u - v : v;
    if (a > maximum) maximum = a;
  }
  return static_cast<int32_t>(maximum > 0x7FFFFFFFu ? 0x7FFFFFFFu : maximum);
}

int16_t WebRtcSpl_MaxValueW16C(const int16_t* vector, size_t length) {
  // Starting from the lowest value lets any sample replace it; an empty vector returns -32768
  // itself. The other three extrema below likewise return their starting limit when empty.
  int16_t maximum = -32768;
  for (size_t i = 0; i < length; ++i) maximum = vector[i] > maximum ? vector[i] : maximum;
  return maximum;
}

int32_t WebRtcSpl_MaxValueW32C(const int32_t* vector, size_t length) {
  int32_t maximum = INT32_MIN;
  for (size_t i = 0; i < length; ++i) maximum = vector[i] > maximum ? vector[i] : maximum;
  return maximum;
}

int16_t WebRtcSpl_MinValueW16C(const int16_t* vector, size_t length) {
  int16_t minimum = 32767;
  for (size_t i = 0; i < length; ++i) minimum = vector[i] < minimum ? vector[i] : minimum;
  return minimum;
}

int32_t WebRtcSpl_MinValueW32C(const int32_t* vector, size_t length) {
  int32_t minimum = INT32_MAX;
  for (size_t i = 0; i < length; ++i) minimum = vector[i] < minimum ? vector[i] : minimum;
  return minimum;
}

size_t WebRtcSpl_MaxAbsIndexW16(const int16_t* vector, size_t length) {
  size_t index = 0;
  // Starting below zero lets the first sample win even when it is 0. Magnitudes stay uncapped
  // here, so -32768 beats an earlier 32767, although WebRtcSpl_MaxAbsValueW16C reports 32767 for
  // both.
  int maximum = -1;
  for (size_t i = 0; i < length; ++i) {
    const int a = std::abs(static_cast<int>(vector[i]));
    if (a > maximum) {
      maximum = a;
      index = i;
    }
  }
  return index;
}

size_t WebRtcSpl_MaxIndexW16(const int16_t* vector, size_t length) {
  size_t index = 0;
  // Element 0 is the starting best, so the scan begins at 1, and the strict comparison keeps the
  // first of equal maxima. An empty vector also yields 0, so the caller must check length before
  // using the index.
  for (size_t i = 1; i < length; ++i) {
    if (vector[i] > vector[index]) index = i;
  }
  return index;
}

size_t WebRtcSpl_MaxIndexW32(const int32_t* vector, size_t length) {
  size_t index = 0;
  for (size_t i = 1; i < length; ++i) {
    if (vector[i] > vector[index]) index = i;
  }
  return index;
}

size_t WebRtcSpl_MinIndexW16(const int16_t* vector, size_t length) {
  size_t index = 0;
  // As in the maximum searches, ties go to the earliest index and an empty vector yields 0.
  for (size_t i = 1; i < length; ++i) {
    if (vector[i] < vector[index]) index = i;
  }
  return index;
}

size_t WebRtcSpl_MinIndexW32(const int32_t* vector, size_t length) {
  size_t index = 0;
  for (size_t i = 1; i < length; ++i) {
    if (vector[i] < vector[index]) index = i;
  }
  return index;
}

}  // namespace zvmorvik
