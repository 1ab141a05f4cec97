// Two-band split of a 32 kHz signal into 16 kHz low and high bands and their
// synthesis: a polyphase quadrature-mirror filter of first-order all-pass
// sections (one branch of three, one of two), single precision.
//
// C-style, caller-owned state; the state carries across calls, so a signal
// split in pieces gives the same bands as in one call. One state per thread;
// nothing allocates, locks or logs.
#pragma once

#include <cstdint>

extern "C" {

typedef struct MORVIK_SplitState {
  float analysisAIn[3];
  float analysisAOut[3];
  float analysisBIn[2];
  float analysisBOut[2];
  float synthesisAIn[3];
  float synthesisAOut[3];
  float synthesisBIn[2];
  float synthesisBOut[2];
} MORVIK_SplitState;

// Zeroes the state; returns 0.
int32_t MORVIK_Split_Init(MORVIK_SplitState* state);
// count 32 kHz samples (even) → count / 2 low and high samples; 0 (nothing
// done for count below 1).
int32_t MORVIK_SplitQMF(const int16_t* input, int32_t count, int16_t* low, int16_t* high,
                        float* aInputs, float* aOutputs, float* bInputs, float* bOutputs);
// At rate 32000 sets both counts to count / 2 and splits; other rates do
// nothing. Returns 0.
int32_t MORVIK_Split_Process(MORVIK_SplitState* state, const int16_t* input, int32_t count,
                             int32_t rate, int16_t* low, int32_t* lowCount, int16_t* high,
                             int32_t* highCount);
// At rate 32000 joins count / 2 low and high samples into count samples
// (nothing for count below 2). Returns 0.
int32_t MORVIK_Synth_Process(MORVIK_SplitState* state, const int16_t* low, const int16_t* high,
                             int32_t rate, int16_t* output, int32_t count);

}  // extern "C"
