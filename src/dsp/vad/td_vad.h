// Time-domain voice-activity detector: per-sample fast and slow envelopes
// with a slowly rising floor and a two-threshold hysteresis, plus the frame
// forms. Caller-owned record, one thread; no allocation.
#pragma once

#include <cstdint>

extern "C" {

typedef struct MORVIK_TdVADState {
  float fast_release;  // a0
  float slow_release;  // a1
  float floor_rise;    // a2
  float on_ratio;      // 2.0
  float off_ratio;     // 1.414
  float offset;        // scale × 0.0032
  float fast_envelope;
  float slow_envelope;
  float floor;
  float frame_max;
  int32_t sample_state;
  int32_t frame_decision;
  int32_t active;       // set once a frame was loud enough (ProcessShort3)
  int32_t latched;      // latched speech (ProcessShort3)
  int32_t loud_frames;
  int32_t quiet_frames;
} MORVIK_TdVADState;

// scale: the full-scale amplitude of the input (32768 for 16-bit samples).
void MORVIK_TdVAD_Initial(MORVIK_TdVADState* vad, int32_t rate, float scale);
// One sample → the sample state (0 or 1).
int32_t MORVIK_TdVAD_ProcessOneFloat(MORVIK_TdVADState* vad, float x);
int32_t MORVIK_TdVAD_ProcessOneShort(MORVIK_TdVADState* vad, int16_t x);
// One frame → 1 when more than trunc(2n / 3) samples had state 1.
int32_t MORVIK_TdVAD_ProcessFloat(MORVIK_TdVADState* vad, const float* samples, int32_t n);
int32_t MORVIK_TdVAD_ProcessShort(MORVIK_TdVADState* vad, const int16_t* samples, int32_t n);
// Frame form with activation gate and a latch: returns 1 for good once more
// than five loud speech frames were seen.
int32_t MORVIK_TdVAD_ProcessShort3(MORVIK_TdVADState* vad, const int16_t* samples, int32_t n);

}  // extern "C"
