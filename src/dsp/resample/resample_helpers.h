// Channel-layout helpers and the cascaded IIR runners of the resamplers.
// Pure functions on caller buffers; no allocation.
#pragma once

#include <cstdint>

extern "C" {

// out[i] = (left + right) / 2 truncated toward zero for i < n / 2 (n
// interleaved samples); nothing when n < 2.
void MORVIK_stero_to_mono(const int16_t* in, int32_t n, int16_t* out);
// Each of n mono samples to both channels of out (2n samples).
void MORVIK_mono_to_stero(const int16_t* in, int32_t n, int16_t* out);
// planar[ch × (total / c) + k] = interleaved[k × c + ch].
void MORVIK_pcm_deinterleave(const int16_t* in, int32_t total, int32_t c, int16_t* out);
// interleaved[k × c + ch] = planar[ch × n + k] (n frames per channel).
void MORVIK_pcm_interleave(const int16_t* in, int32_t n, int32_t c, int16_t* out);

// Cascade of `sections` sections of order m over x in place (coefficients and
// histories of section s at s × (m + 1); a[c] taken as 1; |y| < 1e-6 → 0).
void MORVIK_filterc(const float* b, const float* a, int32_t m, int32_t sections, float* x, int32_t n, float* xh,
                    float* yh);
// 16-bit twin: every section reads `in` and writes its saturated result to
// `out`, so the sections cascade only when in and out are the same array.
void MORVIK_filtercfix(const float* b, const float* a, int32_t m, int32_t sections, const int16_t* in,
                       int16_t* out, int32_t n, int16_t* xh, float* yh);

}  // extern "C"
