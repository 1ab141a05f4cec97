// Fixed-point transform helpers of the adaptive echo core: an in-place
// 16-bit complex FFT and inverse FFT on bit-reversed input, the matching
// bit-reversal permutation and an integer square root. Pure functions on
// caller buffers; 16-bit storage and 32-bit products only.
#pragma once

#include <cstdint>

namespace zvmorvik::dsp {
// 32767 × sin(2π i / 1024), rounded; the cosine of index j is entry j + 256.
extern const int16_t kSinTable1024[1024];
}  // namespace zvmorvik::dsp

extern "C" {

// In-place forward transform of n = 2^stages interleaved (re, im) values,
// already in bit-reversed order, divided by n. mode 0 is the low-accuracy and
// mode 1 the high-accuracy (rounded) arithmetic. 0, or -1 when n exceeds 1,024
// (data untouched).
int MORVIK_UlmaWebRtcSpl_ComplexFFT(int16_t* data, int stages, int mode);

// In-place inverse transform with block scaling: returns the total number of
// right shifts applied (the caller restores the scale), or -1 when n exceeds
// 1,024.
int MORVIK_UlmaWebRtcSpl_ComplexIFFT(int16_t* data, int stages, int mode);

// Permutes n = 2^stages complex pairs into bit-reversed order. Stages outside
// 0 .. 10 leave the data untouched.
void MORVIK_UlmaWebRtcSpl_ComplexBitReverse(int16_t* data, int stages);

// floor(sqrt(value)) for value ≥ 0 (0 for negative values).
int32_t MORVIK_UlmaWebRtcSpl_SqrtFloor(int32_t value);

}  // extern "C"
