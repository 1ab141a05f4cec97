// Sine-delay modulation block of the voice-changer: a mono 16-bit signal read
// back through up to four taps whose delays are swept by sines, mixed with or
// without the dry signal. Options: 1 vibrato, 2 flanger, 3 chorus, 4 easy echo.
//
// C-style block on a caller-owned, zero-filled record: set `channels`,
// `sampleRate` and `option` (or call a default-option function), Reset once,
// Calcu, then Run per frame. One record belongs to one thread at a time; Run
// never allocates, locks or logs. Outputs saturate to 16 bits.
#pragma once

#include <cstdint>

#include "dsp/voice_changer_blocks/generator.h"

extern "C" {

#define MORVIK_SINEDELAY_HISTORY 11712
#define MORVIK_SINEDELAY_BLOCK 1056  // samples handled per pass
#define MORVIK_SINEDELAY_VOICES 4
// Longest history Calcu allows, so that one pass always fits.
#define MORVIK_SINEDELAY_MAX_DELAY (MORVIK_SINEDELAY_HISTORY - MORVIK_SINEDELAY_BLOCK)

// One tap: 288 bytes on a 64-bit build.
typedef struct SineDelayVoice {
  GeneratorState generator;  // sine that sweeps this tap
  float baseDelay;           // samples, derived
  int32_t sampleRate;        // copied from the block by Calcu
  float delayMs;
  float rateHz;
  float startPhase;  // radians
  float depthMs;
} SineDelayVoice;

// 24,616 bytes on a 64-bit build.
typedef struct SineDelayState {
  int16_t inputHistory[MORVIK_SINEDELAY_HISTORY];
  int32_t maxDelay;  // history length kept between frames, derived
  SineDelayVoice voices[MORVIK_SINEDELAY_VOICES];
  float gains[MORVIK_SINEDELAY_VOICES];
  int32_t mixDry;    // 1: the input is added to the taps
  int32_t channels;  // only 1 is processed
  int32_t sampleRate;
  int32_t option;  // 1..4 load a preset in Calcu; other values keep the record's voices
} SineDelayState;

// Zeroes the history and resets the four generators; settings stay.
void MORVIK_SINEDELAYReset_API(SineDelayState* s);

// Loads the option's preset (options 1 to 4), derives every voice and sets
// maxDelay to the longest tap (capped at MORVIK_SINEDELAY_MAX_DELAY with a log
// line). Keeps the history.
void MORVIK_SINEDELAYCalcu_API(SineDelayState* s);

// One mono frame of n samples (any n; long frames run in passes of 1056); in
// may equal out. Each tap reads x(t − d), d = trunc(A·sin φ + base) clamped
// to 0..maxDelay. Nothing is written unless channels is 1.
void MORVIK_SINEDELAYRun_API(SineDelayState* s, const int16_t* in, int32_t n, int16_t* out);

// Write the presets of options 1 to 4 without deriving anything.
void MORVIK_default_VibratoOption(SineDelayState* s);
void MORVIK_default_FlangeOption(SineDelayState* s);
void MORVIK_default_ChorusOption(SineDelayState* s);
void MORVIK_default_EasyEchoOption(SineDelayState* s);

// Derives one voice from its own sampleRate and settings; returns its largest
// delay (depth plus base) in samples.
float MORVIK_setdk(SineDelayVoice* v);

}  // extern "C"
