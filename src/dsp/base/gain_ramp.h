// A gain that changes between blocks without a step: the block is scaled by a
// gain that moves in a straight line from the last block's gain to the new
// one, then holds it. Shared by the stages that take a block down or give a
// level back (a step in the gain would click).
//
// No state, no allocation: the caller keeps the gain it ended the last block
// with and passes it as `from`.
#pragma once

#include <cstdint>

// Scales x[0 .. n) in place: sample i gets from + (to - from) * (i + 1) / ramp
// while i < ramp, then `to`. ramp is clamped to [1, n]; ramp = n spreads the
// change across the whole block. Results saturate to 16 bits and are
// truncated toward zero. Nothing is touched when both gains are 1 or n < 1.
inline void MORVIK_gain_ramp(int16_t* x, int32_t n, int32_t ramp, float from, float to) {
  if (n < 1 || (from == 1.0f && to == 1.0f)) return;
  if (ramp > n) ramp = n;
  if (ramp < 1) ramp = 1;
  const float span = static_cast<float>(ramp);
  for (int32_t i = 0; i < n; ++i) {
    const float g = i < ramp ? from + (to - from) * static_cast<float>(i + 1) / span : to;
    float y = static_cast<float>(x[i]) * g;
    if (y > 32767.0f) y = 32767.0f;
    if (y < -32768.0f) y = -32768.0f;
    x[i] = static_cast<int16_t>(y);
  }
}
