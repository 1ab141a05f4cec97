// Conversions of computed rates and ratios into the unsigned 32-bit fields
// of the QoS records. A double outside [0, UINT32_MAX] (or NaN) has no
// defined conversion in C++, so every such value is clamped first.
// Pure functions; any thread.
#pragma once

#include <cstdint>

namespace zvmorvik {

// Truncates toward zero after clamping to [0, UINT32_MAX]; NaN gives 0.
inline uint32_t ClampToU32(double value) {
  if (!(value > 0.0)) return 0;  // negative, zero or NaN
  if (value >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(value);
}

}  // namespace zvmorvik
