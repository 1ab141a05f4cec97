// Arithmetic of the 8-bit mode: one symmetric scale per blob (no zero
// point), q = float2int8(v × s) and v = (1 / s) × q; the scale picked from
// the data is 127 over the largest magnitude. The scalar entry points hand
// the whole call to the vector forms when the device reports the vector unit
// (always on the platforms this library targets); the vector and scalar
// quantisers give the same bytes except for the product 0.49999997 (±1 in
// a vector group of eight, 0 in a row's scalar tail).
//
// Buffers are planar n-c-h-w; loops visit src's dimensions and never touch
// the cells past a row's width. Nothing here allocates, resizes or checks
// scales. Pure functions over caller buffers; any thread.
#pragma once

#include <cstdint>
#include <memory>

namespace obra {

class OBRABuff;
class OBRATensor;

// Rounded to nearest, halves away from zero, clamped to -128..127.
int8_t float2int8(float v);
// Rounded as above, then saturated to the int32 range.
int32_t float2int32(float v);

// scale = 127 / max(|min|, |max|), or 1270000 when that magnitude is below
// the double 0.0001 (or NaN).
void ChooseQuantizationParams(float min, float max, float& scale);

// Range of the tensor's stored float32 buffer (no conversion), then the
// scale choice; the buffer's code (logged, scale unchanged) when it has none.
int StatisticsRange(const std::shared_ptr<OBRATensor>& tensor, float& scale);
int StatisticsRange(const float* p, int n, float& scale);

// dst = float2int8(src × scale) over src's dimensions. 0.
int Quantize(const OBRABuff& src, OBRABuff& dst, float scale);
// dst = (1 / scale) × src over src's dimensions. 0.
int Dequantize(const OBRABuff& src, OBRABuff& dst, float scale);

// Vector forms: groups of eight per row (rounding add-half-and-truncate),
// float2int8 for a row's last 0..7 elements.
int StatisticsRangeNEON(const std::shared_ptr<OBRATensor>& tensor, float& scale);
int StatisticsRangeNEON(const float* p, int n, float& scale);
int QuantizeNEON(const OBRABuff& src, OBRABuff& dst, float scale);
int DequantizeNEON(const OBRABuff& src, OBRABuff& dst, float scale);
// dst[i] = quantised src[i] × scale, or × scales[i], for i < n.
void QuantizeBuffNEON(const float* src, int8_t* dst, float scale, int n);
void QuantizeBuffNEON(const float* src, int8_t* dst, const float* scales, int n);

// The scalar walks the plain names fall back to when the device has no
// vector unit (also for tests and benchmarks).
int StatisticsRangeScalar(const float* p, int n, float& scale);
int QuantizeScalar(const OBRABuff& src, OBRABuff& dst, float scale);
int DequantizeScalar(const OBRABuff& src, OBRABuff& dst, float scale);

}  // namespace obra
