// Fixed-point signal-processing primitives under concealment, time stretching
// and voice-activity detection. Pure functions on caller-owned buffers: safe on
// any thread, no allocation, no locks. Samples are int16, accumulators int32
// unless stated; Qn means value * 2^n; "saturate" limits to [-32768, 32767].
#ifndef KIVO_AUDIO_JITTER_SIGNAL_PROCESSING_LIBRARY_H_
#define KIVO_AUDIO_JITTER_SIGNAL_PROCESSING_LIBRARY_H_

#include <cstddef>
#include <cstdint>

namespace zvmorvik {

// ---------------------------------------------------------------------------
// Small inline helpers shared by every fixed-point routine.

inline int16_t WebRtcSpl_SatW32ToW16(int32_t value) {
  if (value > 32767) return 32767;
  if (value < -32768) return -32768;
  return static_cast<int16_t>(value);
}

inline int16_t WebRtcSpl_SatW64ToW16(int64_t value) {
  if (value > 32767) return 32767;
  if (value < -32768) return -32768;
  return static_cast<int16_t>(value);
}

// Two's-complement wrap of a wider result into 32 bits.
inline int32_t WebRtcSpl_Wrap32(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

// Left shifts that normalise a non-zero value (leading sign bits minus one); 0 for 0.
inline int16_t WebRtcSpl_NormW32(int32_t value) {
  if (value == 0) return 0;
  const uint32_t a = value < 0 ? ~static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  if (a == 0) return 31;
  return static_cast<int16_t>(__builtin_clz(a) - 1);
}

inline int16_t WebRtcSpl_NormU32(uint32_t value) {
  return value == 0 ? 0 : static_cast<int16_t>(__builtin_clz(value));
}

inline int16_t WebRtcSpl_NormW16(int16_t value) {
  return value == 0 ? 0 : static_cast<int16_t>(WebRtcSpl_NormW32(value) - 16);
}

// Number of significant bits of n (0 for 0).
inline int16_t WebRtcSpl_GetSizeInBits(uint32_t n) {
  return n == 0 ? 0 : static_cast<int16_t>(32 - __builtin_clz(n));
}

// Leading zero bits of a 32-bit value (32 for 0).
inline int WebRtcSpl_CountLeadingZeros32(uint32_t n) { return n == 0 ? 32 : __builtin_clz(n); }

// value << shift for shift >= 0, value >> -shift otherwise (32-bit wrap).
inline int32_t WebRtcSpl_ShiftW32(int32_t value, int shift) {
  if (shift >= 0) return static_cast<int32_t>(static_cast<uint32_t>(value) << shift);
  return value >> -shift;
}

// ---------------------------------------------------------------------------
// Function table. Only the portable implementations exist on this platform,
// so the pointers are constants, set before any code runs: threads may call
// through them at any time without synchronisation.

using MaxAbsValueW16 = int16_t (*)(const int16_t* vector, size_t length);
using MaxAbsValueW32 = int32_t (*)(const int32_t* vector, size_t length);
using MaxValueW16 = int16_t (*)(const int16_t* vector, size_t length);
using MaxValueW32 = int32_t (*)(const int32_t* vector, size_t length);
using MinValueW16 = int16_t (*)(const int16_t* vector, size_t length);
using MinValueW32 = int32_t (*)(const int32_t* vector, size_t length);
using CrossCorrelation = void (*)(int32_t* cross_correlation, const int16_t* seq1, const int16_t* seq2,
                                  size_t dim_seq, size_t dim_cross_correlation, int right_shifts, int step_seq2);
using DownsampleFast = int (*)(const int16_t* data_in, size_t data_in_length, int16_t* data_out,
                               size_t data_out_length, const int16_t* coefficients, size_t coefficients_length,
                               int factor, size_t delay);
using ScaleAndAddVectorsWithRound = int (*)(const int16_t* in_vector1, int16_t in_vector1_scale,
                                            const int16_t* in_vector2, int16_t in_vector2_scale, int right_shifts,
                                            int16_t* out_vector, size_t length);

extern const MaxAbsValueW16 WebRtcSpl_MaxAbsValueW16;
extern const MaxAbsValueW32 WebRtcSpl_MaxAbsValueW32;
extern const MaxValueW16 WebRtcSpl_MaxValueW16;
extern const MaxValueW32 WebRtcSpl_MaxValueW32;
extern const MinValueW16 WebRtcSpl_MinValueW16;
extern const MinValueW32 WebRtcSpl_MinValueW32;
extern const CrossCorrelation WebRtcSpl_CrossCorrelation;
extern const DownsampleFast WebRtcSpl_DownsampleFast;
extern const ScaleAndAddVectorsWithRound WebRtcSpl_ScaleAndAddVectorsWithRound;

// Kept for callers that initialise the library; the table needs nothing.
void WebRtcSpl_Init();

// ---------------------------------------------------------------------------
// Vectors.

void WebRtcSpl_MemSetW16(int16_t* vector, int16_t set_value, size_t length);
void WebRtcSpl_MemSetW32(int32_t* vector, int32_t set_value, size_t length);
void WebRtcSpl_ZerosArrayW16(int16_t* vector, size_t length);
void WebRtcSpl_ZerosArrayW32(int32_t* vector, size_t length);
// Copies source forward into dest_end, dest_end - 1, ... (length samples).
void WebRtcSpl_MemCpyReversedOrder(int16_t* dest_end, const int16_t* source, size_t length);
// Copies the last `samples` of `length` input samples to out.
void WebRtcSpl_CopyFromEndW16(const int16_t* in, size_t length, size_t samples, int16_t* out);

void WebRtcSpl_VectorBitShiftW16(int16_t* out, size_t length, const int16_t* in, int16_t right_shifts);
void WebRtcSpl_VectorBitShiftW32(int32_t* out, size_t length, const int32_t* in, int16_t right_shifts);
void WebRtcSpl_VectorBitShiftW32ToW16(int16_t* out, size_t length, const int32_t* in, int right_shifts);
void WebRtcSpl_ScaleVector(const int16_t* in, int16_t* out, int16_t gain, size_t length, int16_t right_shifts);
void WebRtcSpl_ScaleVectorWithSat(const int16_t* in, int16_t* out, int16_t gain, size_t length,
                                  int16_t right_shifts);
void WebRtcSpl_ScaleAndAddVectors(const int16_t* in1, int16_t gain1, int shift1, const int16_t* in2, int16_t gain2,
                                  int shift2, int16_t* out, size_t length);
// (in1 * scale1 + in2 * scale2 + 2^(s-1)) >> s. -1 for s < 0, null vectors or
// length 0, else 0.
int WebRtcSpl_ScaleAndAddVectorsWithRoundC(const int16_t* in_vector1, int16_t in_vector1_scale,
                                           const int16_t* in_vector2, int16_t in_vector2_scale, int right_shifts,
                                           int16_t* out_vector, size_t length);
void WebRtcSpl_AffineTransformVector(int16_t* out, const int16_t* in, int16_t gain, int32_t add_constant,
                                     int16_t right_shifts, size_t length);
void WebRtcSpl_AddAffineVectorToVector(int16_t* out, const int16_t* in, int16_t gain, int32_t add_constant,
                                       int16_t right_shifts, size_t length);
void WebRtcSpl_ElementwiseVectorMult(int16_t* out, const int16_t* in, const int16_t* window, size_t length,
                                     int16_t right_shifts);
// `window` points at the element multiplied with in[0]; it is walked backwards.
void WebRtcSpl_ReverseOrderMultArrayElements(int16_t* out, const int16_t* in, const int16_t* window,
                                             size_t length, int16_t right_shifts);
void WebRtcSpl_AddVectorsAndShift(int16_t* out, const int16_t* in1, const int16_t* in2, size_t length,
                                  int16_t right_shifts);

// Extrema. A length of 0 gives 0 (index functions) or the neutral value
// instead of reading outside the vector.
int16_t WebRtcSpl_MaxAbsValueW16C(const int16_t* vector, size_t length);
int32_t WebRtcSpl_MaxAbsValueW32C(const int32_t* vector, size_t length);
int16_t WebRtcSpl_MaxValueW16C(const int16_t* vector, size_t length);
int32_t WebRtcSpl_MaxValueW32C(const int32_t* vector, size_t length);
int16_t WebRtcSpl_MinValueW16C(const int16_t* vector, size_t length);
int32_t WebRtcSpl_MinValueW32C(const int32_t* vector, size_t length);
size_t WebRtcSpl_MaxAbsIndexW16(const int16_t* vector, size_t length);
size_t WebRtcSpl_MaxIndexW16(const int16_t* vector, size_t length);
size_t WebRtcSpl_MaxIndexW32(const int32_t* vector, size_t length);
size_t WebRtcSpl_MinIndexW16(const int16_t* vector, size_t length);
size_t WebRtcSpl_MinIndexW32(const int32_t* vector, size_t length);

// ---------------------------------------------------------------------------
// Arithmetic.

uint32_t WebRtcSpl_DivU32U16(uint32_t num, uint16_t den);          // 2^32 - 1 for den 0
int32_t WebRtcSpl_DivW32W16(int32_t num, int16_t den);             // 2^31 - 1 for den 0
int16_t WebRtcSpl_DivW32W16ResW16(int32_t num, int16_t den);       // 32767 for den 0
int32_t WebRtcSpl_DivResultInQ31(int32_t num, int32_t den);        // num / den in Q31
int32_t WebRtcSpl_DivW32HiLow(int32_t num, int16_t den_hi, int16_t den_low);  // Q31
int32_t WebRtcSpl_SqrtFloor(int32_t value);
int16_t WebRtcSpl_GetScalingSquare(const int16_t* in_vector, size_t in_vector_length, size_t times);
int32_t WebRtcSpl_Energy(const int16_t* vector, size_t vector_length, int* scale_factor);
int32_t WebRtcSpl_DotProductWithScale(const int16_t* vector1, const int16_t* vector2, size_t length, int scaling);
void WebRtcSpl_CrossCorrelationC(int32_t* cross_correlation, const int16_t* seq1, const int16_t* seq2,
                                 size_t dim_seq, size_t dim_cross_correlation, int right_shifts, int step_seq2);

// ---------------------------------------------------------------------------
// Filters. MA/AR filters start every call from zero history.

void WebRtcSpl_FilterMAFastQ12(const int16_t* in_ptr, int16_t* out_ptr, const int16_t* B, size_t B_length,
                               size_t length);
// In place (data_in == data_out) is allowed.
void WebRtcSpl_FilterARFastQ12(const int16_t* data_in, int16_t* data_out, const int16_t* coefficients,
                               size_t coefficients_length, size_t data_length);
int WebRtcSpl_DownsampleFastC(const int16_t* data_in, size_t data_in_length, int16_t* data_out,
                              size_t data_out_length, const int16_t* coefficients, size_t coefficients_length,
                              int factor, size_t delay);
// LPC coefficients a (Q12, a[0] = 4096, order + 1 values) and reflection
// coefficients k (Q15, order values). 1 stable, 0 unstable. order <= 20.
int16_t WebRtcSpl_LevinsonDurbin(const int32_t* r, int16_t* a, int16_t* k, size_t order);

// ---------------------------------------------------------------------------
// Resamplers. Each state belongs to one stream; all zero after reset.

struct WebRtcSpl_State48khzTo16khz {
  int32_t S_48_48[16];  // low-pass by 2 at 48 kHz
  int32_t S_48_32[8];   // fractional-stage history
  int32_t S_32_16[8];   // halving stage
};
struct WebRtcSpl_State16khzTo48khz {
  int32_t S_16_32[8];
  int32_t S_32_24[8];
  int32_t S_24_48[8];
};
struct WebRtcSpl_State48khzTo8khz {
  int32_t S_48_24[8];
  int32_t S_24_24[16];
  int32_t S_24_16[8];
  int32_t S_16_8[8];
};
struct WebRtcSpl_State8khzTo48khz {
  int32_t S_8_16[8];
  int32_t S_16_12[8];
  int32_t S_12_24[8];
  int32_t S_24_48[8];
};

// Scratch (int32 values) each 10 ms call needs from its caller.
constexpr size_t kWebRtcSplResample48khzTo16khzScratch = 496;
constexpr size_t kWebRtcSplResample16khzTo48khzScratch = 336;
constexpr size_t kWebRtcSplResample48khzTo8khzScratch = 496;
constexpr size_t kWebRtcSplResample8khzTo48khzScratch = 424;

void WebRtcSpl_ResetResample48khzTo16khz(WebRtcSpl_State48khzTo16khz* state);
void WebRtcSpl_ResetResample16khzTo48khz(WebRtcSpl_State16khzTo48khz* state);
void WebRtcSpl_ResetResample48khzTo8khz(WebRtcSpl_State48khzTo8khz* state);
void WebRtcSpl_ResetResample8khzTo48khz(WebRtcSpl_State8khzTo48khz* state);

// 480 -> 160, 160 -> 480, 480 -> 80 and 80 -> 480 samples (10 ms).
void WebRtcSpl_Resample48khzTo16khz(const int16_t* in, int16_t* out, WebRtcSpl_State48khzTo16khz* state,
                                    int32_t* tmpmem);
void WebRtcSpl_Resample16khzTo48khz(const int16_t* in, int16_t* out, WebRtcSpl_State16khzTo48khz* state,
                                    int32_t* tmpmem);
void WebRtcSpl_Resample48khzTo8khz(const int16_t* in, int16_t* out, WebRtcSpl_State48khzTo8khz* state,
                                   int32_t* tmpmem);
void WebRtcSpl_Resample8khzTo48khz(const int16_t* in, int16_t* out, WebRtcSpl_State8khzTo48khz* state,
                                   int32_t* tmpmem);

// Fractional stages on 32-bit samples: K blocks of 3 -> 2, 4 -> 3 and 11 -> 8.
// Block m reads in[3m .. 3m + 8], in[4m .. 4m + 9] and in[11m .. 11m + 17]
// respectively, so the caller keeps that much history in front.
void WebRtcSpl_Resample48khzTo32khz(const int32_t* in, int32_t* out, size_t K);
void WebRtcSpl_Resample32khzTo24khz(const int32_t* in, int32_t* out, size_t K);
void WebRtcSpl_Resample44khzTo32khz(const int32_t* in, int32_t* out, size_t K);
// Dot product of 9 samples with 9 coefficients; the mirrored sum of the same
// taps read backwards from in2 goes to *out2.
void WebRtcSpl_ResampDotProduct(const int32_t* in1, const int32_t* in2, const int16_t* coef, int32_t* out1,
                                int32_t* out2);

// Half-band all-pass structures. len counts input samples. 16-bit inputs are
// widened to Q15 as (x << 15) + 16384. States hold 8 values (16 for the
// low-pass variants, which run both chains on both phases).
void WebRtcSpl_DownBy2IntToShort(const int32_t* in, size_t len, int16_t* out, int32_t* state);
void WebRtcSpl_DownBy2ShortToInt(const int16_t* in, size_t len, int32_t* out, int32_t* state);
void WebRtcSpl_UpBy2ShortToInt(const int16_t* in, size_t len, int32_t* out, int32_t* state);
void WebRtcSpl_UpBy2IntToInt(const int32_t* in, size_t len, int32_t* out, int32_t* state);
void WebRtcSpl_UpBy2IntToShort(const int32_t* in, size_t len, int16_t* out, int32_t* state);
void WebRtcSpl_LPBy2ShortToInt(const int16_t* in, size_t len, int32_t* out, int32_t* state);
void WebRtcSpl_LPBy2IntToInt(const int32_t* in, size_t len, int32_t* out, int32_t* state);

}  // namespace zvmorvik

#endif  // KIVO_AUDIO_JITTER_SIGNAL_PROCESSING_LIBRARY_H_
