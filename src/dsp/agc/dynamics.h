// Dynamics stage of the gain family: a piecewise-linear static curve maps each
// per-sample level (dB, peak envelope) to a gain, smoothed with separate
// attack and release coefficients and applied with 16-bit saturation. Used as
// the output stage of the AGC core (curve reshaped from the noise floor every
// frame) and by the nature-mix front with fixed curves.
// Records are caller-owned and embedded in their owner; one thread per record.
// Runs use stack arrays of the frame length and never allocate or lock.
#pragma once

#include <cstdint>

extern "C" {

#define MORVIK_DYN_MAX_POINTS 8
#define MORVIK_DYN_MAX_FRAME 2048  // level values per run (frames per channel)

// Design input of the dynamics: first slope, top level and up to 8 points.
typedef struct MORVIK_StaticCurve {
  float first_slope;  // output slope below the first point
  float top;          // output level (dB) that the top segment reaches at 0 dB input
  float x[MORVIK_DYN_MAX_POINTS];
  float y[MORVIK_DYN_MAX_POINTS];
  int32_t points;  // 1 .. 8
} MORVIK_StaticCurve;

typedef struct MORVIK_DynamicState {
  float smoothed_gain;  // linear, carried across frames
  float last_gain;      // last unsmoothed linear gain
  float thresholds[MORVIK_DYN_MAX_POINTS];
  float slopes[MORVIK_DYN_MAX_POINTS + 1];      // gain slope (output slope − 1)
  float intercepts[MORVIK_DYN_MAX_POINTS + 1];  // dB
  float clip_level;                             // dB; -1 when the top segment does not rise
  int32_t segments;                             // number of points m
  float coefs[4];                               // 1 − a, a, 1 − r, r
  int32_t hold;
  int32_t array_mode;  // 0 none, 1 dB gains, 2 linear gains, 3 smoothed gains
  int32_t channels;    // 1 or 2 (interleaved)
  MORVIK_StaticCurve curve;
  int32_t sample_rate;
  float attack_ms;
  float release_ms;
  int32_t never_clip;  // 1 = levels above the clip level give 0 dBFS output (32-bit path)
} MORVIK_DynamicState;

// Smoothed and last gain 1.0.
void MORVIK_DynamicReset_API(MORVIK_DynamicState* dyn);
// Segments, clip level and smoothing from the curve, rate and times.
void MORVIK_DynamicCalcu_API(MORVIK_DynamicState* dyn);
// One frame: count samples (interleaved when stereo), levels holds count /
// channels values. `array` receives what array_mode selects (may be null when
// the mode is 0). Other channel counts or an empty frame do nothing.
void MORVIK_DynamicRun_API(MORVIK_DynamicState* dyn, const int16_t* in, const float* levels, int32_t count,
                           int16_t* out, float* array);
// The same on 32-bit input, with never-clip and repair of a NaN gain state.
void MORVIK_DynamicRun_API_intinsout(MORVIK_DynamicState* dyn, const int32_t* in, const float* levels,
                                     int32_t count, int16_t* out, float* array);
// Attack/release smoother over n linear gains: a falling gain (v ≤ p) uses
// p = v·a1 + p·b1, a rising one p = v·a2 + p·b2. Stores the last smoothed and
// linear gains.
void MORVIK_Gain_d_To_Gain(const float* gains, float* smoothed, float* state, float* last, int32_t n, float a1,
                           float b1, float a2, float b2);

// One point: (−15, −3.1) with top −1.2 when `gain_type` has 0x100, else
// (−1.8, −1.8) with top 0; first slope 1.
void MORVIK_StaticCurvReset(MORVIK_StaticCurve* curve, int32_t gain_type);
// Per-frame curve update from the noise level; reconfigures the dynamics.
// Returns 0 (unchanged), 1 or 2 as described in dynamics.cc.
int32_t MORVIK_UpdateDy(MORVIK_DynamicState* dyn, int32_t gain_type, int32_t echo_mode, int32_t vad,
                        int32_t wide, float noise_db);
void MORVIK_UpdateCurv(MORVIK_StaticCurve* curve, float noise_db);
void MORVIK_UpdateCurv2(MORVIK_StaticCurve* curve, float noise_db);
void MORVIK_UpdateCurv3(MORVIK_StaticCurve* curve, int32_t vad, int32_t wide, float noise_db);
// Three-word records: word 1 = −10, word 2 = v − 10 lowered to word 0 − 0.5.
void MORVIK_GainCurv(float* record, float level);
// Point (level, min(−20, level + 10.5)) when level − noise > 9, else (−12, −12).
void MORVIK_GainSpeechCurv(float* record, float noise, float level);

}  // extern "C"
