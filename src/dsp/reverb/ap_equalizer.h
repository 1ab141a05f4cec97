// Equaliser filter sections built on all-pass filters: first- and
// second-order lattice all-passes, a peaking section and a shelving section
// made from them, and a second-order crossover section (low-pass, high-pass,
// band-pass, band-stop) in direct form I.
//
// C-style sections on caller-owned records, single precision throughout
// (tangent and cosine in float, 2π as 6.2831855). Init gives a usable
// default section, Set derives the coefficients from a parameter record and
// clears the state, the per-sample, block (Fb) and in-place (FbSio) forms
// process samples. The block forms do exactly what the per-sample form does,
// sample by sample in order (input and output may be the same array); a
// count below 1 does nothing. Parameters are not validated here: the owner
// checks its own before calling Set. A record is used by one thread at a time;
// no function allocates, locks or logs.
#pragma once

#include <cstdint>

extern "C" {

// First-order all-pass (a + z^-1) / (1 + a·z^-1).
typedef struct AplfForState {
  float a;  // coefficient
  float s;  // state
} AplfForState;

// Second-order nested lattice all-pass: an inner first-order all-pass (a)
// inside an outer lattice stage (b).
typedef struct AplfSorState {
  float a;   // inner coefficient
  float s1;  // inner state
  float b;   // outer coefficient
  float s2;  // outer state
} AplfSorState;

// Peaking section: y = x + k·(x − A(x)) with A a second-order all-pass
// whose phase is −π at the centre, so the gain there is G = 1 + 2k.
typedef struct ApeqPeakState {
  float a;
  float s1;
  float b;
  float s2;
  float k;  // (G − 1) / 2; 0 is flat
} ApeqPeakState;

// Shelving section: y = (G+1)/2·x + (G−1)/2·type·A(x) with A a first-order
// all-pass; type +1 is a low shelf (G at 0 Hz), −1 a high shelf (G at fs/2).
typedef struct ApeqShelfState {
  float a;
  float s;
  float G;       // linear gain
  int32_t type;  // +1 low shelf, −1 high shelf
} ApeqShelfState;

// Second-order crossover section in direct form I; ny holds negated past
// outputs.
typedef struct ApeqFredivState {
  float b0;
  float b1;
  float b2;
  float a1;
  float a2;
  float x1;
  float x2;
  float ny1;
  float ny2;
} ApeqFredivState;

typedef struct ApeqPeakParams {
  float bandwidthHz;
  float centreHz;
  float gain;  // linear
  float sampleRate;
} ApeqPeakParams;

typedef struct ApeqShelfParams {
  float cornerHz;
  float gain;  // linear
  float sampleRate;
  int32_t type;  // +1 low shelf, −1 high shelf
} ApeqShelfParams;

// Crossover types; any other value designs a low-pass.
#define MORVIK_APEQ_FREDIV_LOWPASS 0
#define MORVIK_APEQ_FREDIV_HIGHPASS 1
#define MORVIK_APEQ_FREDIV_BANDPASS 2
#define MORVIK_APEQ_FREDIV_BANDSTOP 3

// Low- and high-pass use cornerHz with Q = 1/√2; band-pass and band-stop
// centre on (upperHz + lowerHz)/2 with Q = centre / (upperHz − lowerHz).
typedef struct ApeqFredivParams {
  int32_t type;
  float cornerHz;
  float sampleRate;
  float upperHz;
  float lowerHz;
} ApeqFredivParams;

// ---- Lattice all-passes ------------------------------------------------------

float MORVIK_AplfForProc(AplfForState* st, float x);
int32_t MORVIK_AplfForFbProc(const float* in, float* out, int32_t n, AplfForState* st);
float MORVIK_AplfSorProc(AplfSorState* st, float x);
int32_t MORVIK_AplfSorFbProc(const float* in, float* out, int32_t n, AplfSorState* st);

// ---- Peaking section -----------------------------------------------------------

// Flat section (k = 0); its all-pass centres on fs/8 with a bandwidth of fs/16.
void MORVIK_ApeqPeakInit(ApeqPeakState* st);
// a = −cos(2π·fc/fs), b = (1 − t)/(1 + t) with t = tan(π·bw/fs), k = (G − 1)/2.
void MORVIK_ApeqPeakSet(ApeqPeakState* st, const ApeqPeakParams* p);
float MORVIK_ApeqPeakProc(ApeqPeakState* st, float x);
int32_t MORVIK_ApeqPeakFbProc(const float* in, float* out, int32_t n, ApeqPeakState* st);
int32_t MORVIK_ApeqPeakFbSioProc(float* io, int32_t n, ApeqPeakState* st);

// ---- Shelving section ------------------------------------------------------------

// Low shelf, G 0.5, corner at fs/4.
void MORVIK_ApeqShelfInit(ApeqShelfState* st);
void MORVIK_ApeqShelfSet(ApeqShelfState* st, const ApeqShelfParams* p);
float MORVIK_ApeqShelfProc(ApeqShelfState* st, float x);
int32_t MORVIK_ApeqShelfFbProc(const float* in, float* out, int32_t n, ApeqShelfState* st);
int32_t MORVIK_ApeqShelfFbSioProc(float* io, int32_t n, ApeqShelfState* st);

// ---- Crossover section ---------------------------------------------------------

// Butterworth low-pass at a quarter of the sample rate.
void MORVIK_ApeqFredivInit(ApeqFredivState* st);
void MORVIK_ApeqFredivSet(ApeqFredivState* st, const ApeqFredivParams* p);
float MORVIK_ApeqFredivProc(ApeqFredivState* st, float x);
int32_t MORVIK_ApeqFredivFbProc(const float* in, float* out, int32_t n, ApeqFredivState* st);
int32_t MORVIK_ApeqFredivFbSioProc(float* io, int32_t n, ApeqFredivState* st);

// ---- Level conversion ------------------------------------------------------------

// 10^(dB / 20).
float MORVIK_ApeqDb2Lin(float db);

}  // extern "C"
