/*
 * Holds peaks under the gate by delaying the signal and lowering the gain before a peak leaves the
 * delay line. Process updates the tree, then the delay line, then the gain; tree and line share
 * writeIndex, so the tree must be updated before it advances.
 */
#include "dsp/reverb/limiter.h"

#include <cmath>
#include <cstring>

CLimiter::CLimiter() : gate(0.9999f) { Reset(); }

void CLimiter::Reset() {
  releaseTarget = 1.0f;
  gain = 1.0f;
  smoothedTarget = 1.0f;
  std::memset(delayLine, 0, sizeof(delayLine));
  std::memset(peakTree, 0, sizeof(peakTree));
  writeIndex = 0;
  active = 0;
}

void CLimiter::SetGate(float g) { gate = g; }

// From leaf 5, i ^ 1 compares with leaf 4, and the larger goes to entry 2 of the next level; after
// eight levels v is the window's peak.
float CLimiter::UpdateTree(float m) {
  float* level = peakTree;
  int32_t i = writeIndex;
  float v = m;
  for (int32_t len = kDelayLength; len >= 2; len /= 2) {
    level[i] = v;
    const float other = level[i ^ 1];
    if (other > v) v = other;
    level += len;
    i /= 2;
  }
  return v;
}

float CLimiter::Process(float x) {
  const float m = std::fabs(x);
  bool release = true;
  float peak = 0.0f;
  bool track = false;
  if (m > gate) {
    // The tree is not written while inactive, so its old entries no longer match the window.
    if (active == 0) std::memset(peakTree, 0, sizeof(peakTree));
    active = 1;
    track = true;
  } else if (active != 0) {
    track = true;
  }
  if (track) {
    peak = UpdateTree(m);
    if (peak <= gate) {
      active = 0;
      release = true;
    } else {
      release = false;
    }
  }

  delayLine[writeIndex] = x;
  writeIndex = (writeIndex + 1) % kDelayLength;
  const float d = delayLine[writeIndex];  // the input of 255 samples earlier

  // gate / peak is evaluated only when peak is above the gate, so a zero peak never divides.
  const float target = release ? releaseTarget : gate / peak;
  smoothedTarget = 0.0999f * target + 0.8999f * smoothedTarget;
  const float recovered = 0.9999f * gain + 0.0001f;
  // Taking the smaller value lets the gain drop with the target but rise no faster than the slow
  // recovery.
  gain = smoothedTarget < recovered ? smoothedTarget : recovered;

  float y = gain * d;
  if (std::fabs(y) > gate) {
    gain = gate / std::fabs(d);
    y = d * gain;
    // gate/|d| and the product each round once, which can leave y one unit
    // in the last place above the gate: the ceiling is a promise.
    if (std::fabs(y) > gate) y = std::copysign(gate, d);
  }
  return y;
}

int32_t CLimiter::FbProcess(const float* in, float* out, int32_t n) {
  for (int32_t i = 0; i < n; ++i) out[i] = Process(in[i]);
  return 0;
}
