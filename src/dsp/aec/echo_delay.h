// Users of the fingerprint matcher: the echo delay estimator (modes 0 .. 3,
// modes 2 and 3 adapting their lock similarities once per configuration), the
// echo detector and the loop detector (the capture against its own past).
//
// Caller-owned records (large: allocate once). Set the inputs, Reset, then
// Calcu (opens the FFT plans: the only allocation), Run per block, Close at
// the end. One record belongs to one thread; Run never allocates or logs.
#pragma once

#include <cstdint>

#include "dsp/aec/fingerprint.h"
#include "dsp/voice_changer_blocks/generator.h"

extern "C" {

#define MORVIK_ECDELAY_MAX_BLOCK 1920  // samples mixed with noise per step

typedef struct MORVIK_ECDelayState {
  MORVIK_FPAUTHENTICATEState matcher;
  GeneratorState noise;  // white, -85 dBFS, mixed into the first input
  // Inputs, set by the caller before Calcu.
  int32_t firstRate;
  int32_t secondRate;
  int32_t mode;  // 0 .. 3; others fall back to the defaults
  // Adaptation (modes 2 and 3).
  float neededActiveMs;  // A
  float neededShortMs;   // B
  float loudnessLimit;   // R, RMS in 16-bit units
  float longGatheredMs;
  float longBest;
  int32_t longAdapted;
  float shortGatheredMs;
  float shortBest;
  int32_t shortAdapted;
  float estimateMs;  // -123 until the first
  int16_t mixed[MORVIK_ECDELAY_MAX_BLOCK];
} MORVIK_ECDelayState;

void MORVIK_ECDelayReset_API(MORVIK_ECDelayState* s);
void MORVIK_ECDelayCalcu_API(MORVIK_ECDelayState* s);
void MORVIK_ECDelayCalcu_Small_API(MORVIK_ECDelayState* s, float maxDelayMs);
// The current estimate of how far the second input lags the first, in ms
// (-123.0 while none exists).
float MORVIK_ECDelayRun_API(MORVIK_ECDelayState* s, const int16_t* first, int32_t firstCount,
                            const int16_t* second, int32_t secondCount);
void MORVIK_ECDelayClose(MORVIK_ECDelayState* s);

typedef struct MORVIK_EchoDetectState {
  MORVIK_FPAUTHENTICATEState matcher;
  GeneratorState noise;
  int32_t sampleRate;  // set by the caller before Calcu
  int16_t mixed[MORVIK_ECDELAY_MAX_BLOCK];
} MORVIK_EchoDetectState;

void MORVIK_EchoDetectReset_API(MORVIK_EchoDetectState* s);
void MORVIK_EchoDetectCalcu_API(MORVIK_EchoDetectState* s);
// Similarity 0 .. 1 of the second input to the first; 0 when no second-input
// sample reaches ±601.
float MORVIK_EchoDetectRun_API(MORVIK_EchoDetectState* s, const int16_t* first, int32_t firstCount,
                               const int16_t* second, int32_t secondCount);
void MORVIK_EchoDetectClose(MORVIK_EchoDetectState* s);

}  // extern "C"
