// Loop detector: finds a copy of the capture in its own past (a playback loop
// that feeds the output back into the input) by matching the capture's
// fingerprints against a delayed line of the capture.
//
// Caller-owned record (large: allocate once). Set sampleRate, loopDelayMs and
// maxDelayMs, Reset, then Calcu (opens the FFT plans: the only allocation),
// Run per block, Close at the end. One thread per record; Run never
// allocates or logs. Delays longer than the line (10,560 samples) are cut to it.
#pragma once

#include <cstdint>

#include "dsp/aec/fingerprint.h"
#include "dsp/queue/delay_line.h"
#include "dsp/voice_changer_blocks/generator.h"

extern "C" {

#define MORVIK_LOOP_MAX_BLOCK 1920  // samples per step

typedef struct MORVIK_LOOP_DETECTState {
  MORVIK_FPAUTHENTICATEState matcher;
  MORVIK_DelayState line;  // the capture, loopDelayMs late
  GeneratorState noise;    // white, -60 dBFS, mixed into the capture
  // Inputs, set by the caller before Calcu.
  int32_t sampleRate;
  float loopDelayMs;
  float maxDelayMs;
  // Report of MORVIK_LOOP_DETECTRun_API_1, confirmed once more.
  float reportMs;  // -123 until the first
  int32_t reportRepeats;
  int16_t noisy[MORVIK_LOOP_MAX_BLOCK];
  int16_t delayed[MORVIK_LOOP_MAX_BLOCK];
  int32_t delayedCount;  // samples fed by Run_API_2 and not yet matched
} MORVIK_LOOP_DETECTState;

void MORVIK_LOOP_DETECTReset_API(MORVIK_LOOP_DETECTState* s);
void MORVIK_LOOP_DETECTCalcu_API(MORVIK_LOOP_DETECTState* s);
// Mixes noise into a copy of the capture, matches it against the line and
// feeds the line. similarity: 0 .. 1; delayMs: the confirmed delay plus the
// loop delay (a negative delay is passed on unchanged). 0, or -1 for null
// arguments or a count outside 1 .. 1920.
int32_t MORVIK_LOOP_DETECTRun_API(MORVIK_LOOP_DETECTState* s, const int16_t* samples, int32_t count,
                                  float* similarity, float* delayMs);
// As Run_API, but the noise is mixed into `samples` in place and the line is
// fed separately by Run_API_2 (the first input is what Run_API_2 last
// delivered); the reported delay is confirmed once more (a rise of at least
// the loop delay is passed on at its fifth repetition).
int32_t MORVIK_LOOP_DETECTRun_API_1(MORVIK_LOOP_DETECTState* s, int16_t* samples, int32_t count,
                                    float* similarity, float* delayMs);
// Feeds the reference line. 0, or -1 for null samples or a count outside
// 1 .. 1920.
int32_t MORVIK_LOOP_DETECTRun_API_2(MORVIK_LOOP_DETECTState* s, const int16_t* samples, int32_t count);
void MORVIK_LOOP_DETECTClose(MORVIK_LOOP_DETECTState* s);

}  // extern "C"
