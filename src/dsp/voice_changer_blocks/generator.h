// Signal generator of the voice-changer blocks: white Gaussian or uniform
// noise, coloured noise (pink, brown, low-pass, speech-shaped) through a small
// IIR filter, a sine added to or multiplied with an input, and a linear sweep;
// plus the sine runners the delay effects take their swept delays from.
//
// C-style block on a caller-owned record: set the settings fields, Reset once,
// Calcu after every settings change, then Run per frame. One record belongs to
// one thread at a time (the owner's audio thread); nothing here allocates,
// locks or logs. 16-bit outputs saturate to −32768..32767.
#pragma once

#include <cstdint>

extern "C" {

// Signal kinds.
#define MORVIK_GEN_GAUSS 0
#define MORVIK_GEN_UNIFORM 1
#define MORVIK_GEN_PINK_GAUSS 2
#define MORVIK_GEN_PINK_UNIFORM 3
#define MORVIK_GEN_BROWN_GAUSS 4
#define MORVIK_GEN_BROWN_UNIFORM 5
#define MORVIK_GEN_LOWPASS_GAUSS 6
#define MORVIK_GEN_LOWPASS_UNIFORM 7
#define MORVIK_GEN_SINE 8
#define MORVIK_GEN_SWEEP 9
#define MORVIK_GEN_SPEECH 10

#define MORVIK_GEN_FILTER_HISTORY 30
#define MORVIK_GEN_SEED 13579u

// 264 bytes on a 64-bit build (the two filter pointers are 8 bytes each).
typedef struct GeneratorState {
  uint32_t seed;          // random state, 13579 after Reset
  uint32_t sweepCounter;  // samples produced by the sweep (kind 9)
  int16_t filterInputHistory[MORVIK_GEN_FILTER_HISTORY];
  float filterOutputHistory[MORVIK_GEN_FILTER_HISTORY];
  float phase;               // radians, in (−2π, 2π) between calls
  int32_t phaseInitialised;  // 0 until the first sine sample
  const float* numerator;    // colouring filter b (null: no filter)
  const float* denominator;  // colouring filter a, a[0] = 1 (null: no filter)
  int32_t denominatorLength;
  int32_t numeratorLength;
  float amplitude;       // peak or deviation scale in 16-bit units
  float phaseIncrement;  // radians per sample (sine) or sweep constant (kind 9)
  float filterGain;      // gain after the colouring filter
  // Settings, written by the caller.
  int32_t kind;       // MORVIK_GEN_*
  float levelDb;      // relative to full scale 32768
  float frequencyHz;  // sine frequency
  float startPhase;   // kind 8: first phase (radians); kind 9: sweep duration (s)
  int32_t sampleRate;
  int32_t channels;  // 1 mono; anything else interleaved stereo
  int32_t sineMode;  // kind 8 with an input: 0 add, 1 multiply, other: nothing
} GeneratorState;

// seed = 13579; sweep counter, filter histories, phase and phaseInitialised = 0.
void MORVIK_GeneratorReset_API(GeneratorState* g);

// Derives amplitude, phase increment, filter tables and filter gain for the
// kind (kinds 2 to 7 get filterGain 1). Kind 10 at a rate without a model keeps
// the previous table and scales the previous amplitude by 0.1. Kinds above 10
// change nothing.
void MORVIK_GeneratorCalcu_API(GeneratorState* g);

// Produces n samples (both channels together in stereo), alone or added to
// `in` (may be null; may equal `out`). Stereo writes one value to both samples
// of each pair. Filtered kinds without a usable table, a sweep in stereo and
// kinds above 10 write nothing. Any n is accepted (long calls run in chunks).
void MORVIK_GeneratorRun_API(GeneratorState* g, const int16_t* in, int32_t n, int16_t* out);

// n values trunc(A·sin(φ) + offset) (double precision), phase advanced before
// each sample: the swept delays of the delay effects.
void MORVIK_GeneratorSINmonoRun_API_f(GeneratorState* g, int32_t* out, int32_t n, float offset);

// n values sin(φ) at unit amplitude.
void MORVIK_GeneratorNormalizeSINmonoRun_API_f(GeneratorState* g, float* out, int32_t n);

// Float form of kind 8 (only when kind is 8): A·sin(φ) alone (in null),
// in + A·sin(φ) (sineMode 0) or in × A·sin(φ) (sineMode 1); no saturation.
// Other modes with an input write nothing and keep the phase.
void MORVIK_GeneratorSINRun_API_f(GeneratorState* g, const float* in, int32_t n, float* out);

}  // extern "C"
