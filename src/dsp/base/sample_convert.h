// Float-to-16-bit conversion shared by the blocks of the library: below -32768
// gives -32768, otherwise min(value, 32767) truncated toward zero; NaN gives 0.
#pragma once

#include <cstdint>

inline int16_t MORVIK_saturate_s16(double value) {
  if (value != value) return 0;  // NaN
  if (value < -32768.0) return -32768;
  return static_cast<int16_t>(value < 32767.0 ? value : 32767.0);
}

// A normalised float sample (full scale ±1.0) to 16 bits.
inline int16_t MORVIK_normalized_to_s16(float x) {
  return MORVIK_saturate_s16(static_cast<double>(x) * 32768.0);
}
