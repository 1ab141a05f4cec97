// Echo-state helpers of the AGC: a latched far-end-activity detector, a
// gain-rise detector and the feedback step that turns both into the offsets
// and holds the gain decision reads, plus the echo-aware curve adjustment of
// the dynamics. Plain functions on a record embedded in the AGC core; one
// thread per record, no allocation.
#pragma once

#include <cstdint>

#include "dsp/agc/dynamics.h"

extern "C" {

typedef struct MORVIK_EchoState {
  // Detector (MORVIK_ESDetect_Simplex).
  int32_t detection;  // the detection stored while e = 0
  int32_t active;     // latched activity, held for 20 calls
  int32_t hold;       // calls left of the latch
  int32_t echo;       // the last echo state e (0, 1 or 2)
  int32_t effective;  // e when e = 2 or not active, else 0
  // Gain-rise detector (MORVIK_SCDetect_Simplex).
  int32_t sc_flag;
  float reference;  // gain copied in by the AGC after a latched decrease
  // Feedback outputs (MORVIK_FB_Simplex), read by the gain decision.
  int32_t mode;          // 3, 2 or 0
  float adjust[4];       // -3 dB, -4 dB, -10 ms, 200 ms with the flag, else 0
  int32_t out_echo;      // copy of echo
  int32_t out_active;    // copy of active: the latched flag
  int32_t out_effective; // copy of effective: echo activity
  // Input pre-scaling that follows latched decreases.
  float scale;        // 10^0.05 after reset
  int32_t frames;     // frame counter against period
  int32_t period;     // 4
  float rate;         // 10^0.1
  float scale_max;    // 10
} MORVIK_EchoState;

// e ∈ {0, 1, 2}; d = detection of this frame. Returns the effective state.
int32_t MORVIK_ESDetect_Simplex(MORVIK_EchoState* es, int32_t e, int32_t d);
// Sets sc_flag when the latched flag is set and x rose above the stored
// reference by more than 0.15 (e = 1) or 0.4 (other e).
int32_t MORVIK_SCDetect_Simplex(MORVIK_EchoState* es, int32_t e, float x);
// e < 1 clears the outputs; else mode, adjustments and copies as above.
void MORVIK_FB_Simplex(MORVIK_EchoState* es, int32_t e);
// Echo-aware single-point curve: mode 0 returns 0 and changes nothing; mode 2
// uses max(level, −40) + 4 and k = 0.03. Point (l, l), top l·(1 − k).
int32_t MORVIK_ESdy(MORVIK_StaticCurve* curve, int32_t mode, float level_db, float k);
// Level offset: mode 2 → 3 (flag) or 2; mode 1 → 3 (flag) or 0; else 0.
int32_t MORVIK_Capavgx_db_ESMOD(int32_t flag, int32_t mode);

}  // extern "C"
