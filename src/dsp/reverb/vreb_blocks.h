// Float building blocks of the voice reverb: a multi-tap echo, a Schroeder
// all-pass diffuser, a plain delay, a four-branch feedback delay network, an
// excitation stage with an asymmetric soft saturator, and the parser that
// turns the voice reverb's interface record into the blocks' parameters.
//
// C-style blocks on caller-owned states with fixed-size buffers: Init gives
// defaults, Set configures (clamping every length to its buffer) and clears
// the buffers, Proc runs per sample or per block. Nothing allocates, locks
// or logs. A state is used by one thread at a time.
#pragma once

#include <cstdint>

#include "dsp/reverb/ap_equalizer.h"

extern "C" {

#define MORVIK_VREB_ECHO_MAX 15000
#define MORVIK_VREB_DELAY_MAX 900
#define MORVIK_VREB_DIFFUSER_MAX 100

typedef struct VrebEchoState {
  float buffer[MORVIK_VREB_ECHO_MAX];
  int32_t writeIndex;
  int32_t length;
  int32_t tapIndex[8];
  float tapGain[8];
} VrebEchoState;

typedef struct VrebDiffuserState {
  float buffer[MORVIK_VREB_DIFFUSER_MAX];
  int32_t index;
  int32_t length;
  float coefficient;
} VrebDiffuserState;

typedef struct VrebTimeDelayState {
  float buffer[MORVIK_VREB_DELAY_MAX];
  int32_t index;
  int32_t length;
} VrebTimeDelayState;

typedef struct VrebFdnState {
  // First filter of branches 0-3, then the second filter of branches 0-3.
  ApeqFredivState filter[8];
  VrebTimeDelayState delay[4];
  VrebDiffuserState diffuser[4];
  float outGain[4];
  float mixGain;
  float feedback[4];
} VrebFdnState;

typedef struct VrebExcState {
  ApeqFredivState filter[2];
  float mix;
} VrebExcState;

typedef struct VrebDiffuserParams {
  int32_t length;
  float coefficient;
} VrebDiffuserParams;

// The blocks' parameters, as the parser writes them.
typedef struct VrebParams {
  ApeqFredivParams excFilter[2];  // high-pass (kind 1)
  float excMix;
  int32_t echoTap[8];  // tap positions, samples; the last is the echo length
  float echoDecay;
  ApeqFredivParams fdnFilter[8];  // low-pass (kind 0)
  int32_t fdnDelay[4];
  VrebDiffuserParams fdnDiffuser[4];
  float fdnMixGain;
  float dryGain;  // linear
  float wetGain;  // linear
  float passF[4];
  int32_t passI;
} VrebParams;

// The voice reverb's interface record.
typedef struct VrebIfParams {
  int32_t mode;
  int32_t rate;
  float excFreq1;
  float excFreq2;
  float excMix;
  int32_t fdnSizeFactor;
  float fdnMixGain;
  float fdnFilterValue[3];  // upper, lower, then the frequency
  float echoFirstMs;
  float echoLastMs;
  float echoDecay;
  float dryDb;
  float wetDb;
  float passF[4];
  int32_t passI;
} VrebIfParams;

// Echo: y[n] = Σ (−g)^k · x[n − tap k], taps of 1..length samples.
int32_t MORVIK_VrebEchoInit(VrebEchoState* st);
int32_t MORVIK_VrebEchoSet(VrebEchoState* st, const VrebParams* p);
float MORVIK_VrebEchoProc(VrebEchoState* st, float x);
int32_t MORVIK_VrebEchoFbProc(VrebEchoState* st, const float* in, float* out, int32_t n);

int32_t MORVIK_VrebDiffuserInit(VrebDiffuserState* st);
int32_t MORVIK_VrebDiffuserSet(VrebDiffuserState* st, int32_t length, float coefficient);
float MORVIK_VrebDiffuserProc(VrebDiffuserState* st, float x);
int32_t MORVIK_VrebDiffuserFbProc(VrebDiffuserState* st, const float* in, float* out, int32_t n);

int32_t MORVIK_VrebTimeDelayInit(VrebTimeDelayState* st);
int32_t MORVIK_VrebTimeDelaySet(VrebTimeDelayState* st, int32_t length);
float MORVIK_VrebTimeDelayProc(VrebTimeDelayState* st, float x);
int32_t MORVIK_VrebTimeDelayFbProc(VrebTimeDelayState* st, const float* in, float* out, int32_t n);

int32_t MORVIK_VrebFdnInit(VrebFdnState* st);
int32_t MORVIK_VrebFdnSet(VrebFdnState* st, const VrebParams* p);
float MORVIK_VrebFdnProc(VrebFdnState* st, float x);
// out = g/2 · 4×4 Hadamard · in.
int32_t MORVIK_VrebFdnMixmatProc(const float* in, float* out, float g);
// The network's feedback mix with gain g (h = g / 1.41422).
int32_t MORVIK_VrebFdnMixmat2Proc(const float* in, float* out, float g);

int32_t MORVIK_VrebExcInit(VrebExcState* st);
int32_t MORVIK_VrebExcSet(VrebExcState* st, const VrebParams* p);
// out = in + mix · filter2(h(filter1(in))); in and out must be different
// arrays. 0, or −1 when a band filter fails.
int32_t MORVIK_VrebExcFbProc(VrebExcState* st, const float* in, float* out, int32_t n);
// h(x) = 2.5·atan(0.9x) + 2.5·sqrt(max(1 − 0.81x², 0)) − 2.5.
float MORVIK_VrebExcHarmProc(float x);
int32_t MORVIK_VrebExcHarmFbProc(const float* in, float* out, int32_t n);

int32_t MORVIK_VrebIfParser(VrebParams* out, const VrebIfParams* in);

}  // extern "C"
