// CLimiter: look-ahead peak limiter for float samples in −1..1.
//
// The signal is delayed by 255 samples while a max tree tracks the largest
// magnitude of the last 256 inputs; a smoothed gain falls as soon as a peak
// above the gate enters the window, so the peak is already scaled down when
// it leaves the delay line, and a hard clamp at the output keeps every
// sample within the gate. Without peaks the signal passes at a gain of about
// 0.998 (the two smoothing weights add up to 0.9998) and the gain recovers by
// 0.0001·(1 − gain) per sample after a peak. The first 255 outputs after
// construction or Reset are zeros.
//
// One object belongs to one thread at a time (the audio thread of its
// owner); processing never allocates, locks or logs, and below the gate with
// no peak in the window it does not touch the tree.
#pragma once

#include <cstdint>

class CLimiter {
 public:
  static constexpr int kDelayLength = 256;
  static constexpr int kTreeSize = 512;

  CLimiter();

  // Clears the delay line, tree and gains; the gate stays as set.
  void Reset();
  void SetGate(float gate);

  float Process(float x);
  // n samples in order; in may equal out. Always returns 0.
  int32_t FbProcess(const float* in, float* out, int32_t n);

  // Fields in their documented order; public so that owners and tests can
  // read the limiter's state.
  float gate;            // largest output magnitude; 0.9999 after construction
  float releaseTarget;   // gain aimed at with no peak above the gate
  float gain;            // current gain
  float smoothedTarget;  // low-passed target gain
  float delayLine[kDelayLength];
  // Magnitudes of the window in levels of 256, 128, …, 2 entries (leaf level
  // first); each entry holds the larger of two entries of the level before.
  float peakTree[kTreeSize];
  int32_t writeIndex;  // next position in delayLine and leaf of peakTree
  uint8_t active;      // 1 while a peak above the gate is in the window

 private:
  // Writes magnitude m at the current leaf and returns the window's peak.
  float UpdateTree(float m);
};
