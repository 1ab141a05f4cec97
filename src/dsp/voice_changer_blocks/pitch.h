// Pitch tracker and pitch averaging of the voice-changer blocks.
//
// The tracker estimates the pitch period of one 160-sample frame of 16-bit
// speech by normalised cross-correlation with the previous frame over three
// lag octaves (80–147, 40–79, 20–39), preferring a shorter lag that scores
// within 0.96 of the longer one. Its `confidence` ranges up to 2.
// The averager gates a stream of per-frame periods (isolated jumps and
// unvoiced gaps rejected) and reports a windowed mean once the track has been
// stable for a while.
//
// C-style blocks on caller-owned records; one record belongs to one thread at
// a time. Run never allocates, locks or logs.
#pragma once

#include <cstdint>

#include "dsp/filter/filter.h"

extern "C" {

#define MORVIK_PITCH_FRAME 160
#define MORVIK_PITCH_AVG_RECENT 6
#define MORVIK_PITCH_AVG_ACCEPTED 50

// 69,288 bytes (two filter records of 34,316 bytes each).
typedef struct PitchNccState {
  float confidence;  // score of the last analysed frame, 0 when not analysed
  MORVIK_FilterState lowPass;   // fifth-order IIR low-pass
  MORVIK_FilterState smoother;  // 9-sample moving average
  int16_t previousFrame[MORVIK_PITCH_FRAME];
  int16_t currentFrame[MORVIK_PITCH_FRAME];
  int32_t enabled;              // 1 after Reset; 0 makes every call return 0
  float energyThresholdDb;      // caller: frames at or below this level are not analysed
  float confidenceThreshold;    // caller: scores at or below this report 0
} PitchNccState;

// 280 bytes.
typedef struct PitchAvgState {
  int32_t recentPeriods[MORVIK_PITCH_AVG_RECENT];  // newest last
  int32_t accepted[MORVIK_PITCH_AVG_ACCEPTED];     // gated values, newest last
  int32_t jumpRejected;
  int32_t windowSum;
  int32_t runLength;
  float average;  // output of the last call
  uint32_t averageCount;
  float longTermMean;
  int32_t delay;      // D (1): frames between the newest period and the judged one; 1..4
  int32_t lookBack;   // B (1): earlier periods that must be non-zero; 0..5 − D
  int32_t window;     // W (8): averaging length in frames; 1..49
  int32_t minRun;     // R (9): an average needs more than R accepted frames in a row
  int32_t maxRiseFromPrevious;  // 20
  int32_t maxFallFromPrevious;  // 20
  int32_t maxAboveNext;         // 20
  int32_t maxBelowNext;         // 22
} PitchAvgState;

// Zeroes both frames, resets both filters and sets enabled = 1.
void MORVIK_pitch_NCCReset_API(PitchNccState* p);
// Configures the low-pass and the moving average.
void MORVIK_pitch_NCCCalcu_API(PitchNccState* p);
// Period in samples (20..147) of a frame of exactly 160 samples, or 0 for no
// pitch (silence, below the energy threshold, low confidence, disabled).
int32_t MORVIK_pitch_NCCRun_API(PitchNccState* p, const int16_t* frame);

// Zeroes the track, the window, the run and the long-term mean; settings stay.
void MORVIK_PitchAVGReset_API(PitchAvgState* a);
// Writes the default settings (D 1, B 1, W 8, R 9, limits 20/20/20/22).
void MORVIK_PitchAVGCalcu_API(PitchAvgState* a);
// One step with the new period; the result is left in `average`. Settings
// outside their ranges are clamped for the step.
void MORVIK_PitchAVGRun_API(PitchAvgState* a, int32_t period);
// The same gating on the period track, averaging value × 10000 stored as
// integers; returns `average` / 10000.
float MORVIK_PeriodAVGRun_API(PitchAvgState* a, int32_t period, float value);

}  // extern "C"
