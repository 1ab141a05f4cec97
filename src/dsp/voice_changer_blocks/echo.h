// Echo block of the voice-changer: a feedback delay line on 16-bit PCM whose
// delay can be swept by a sine (vibrato, doubling, robot and dialect voices),
// with ten voice presets.
//
// C-style block on a caller-owned, zero-filled record: set `channels`,
// `sampleRate` and the six parameters (directly or with a preset setter),
// Reset once, Calcu after every parameter change, Run per frame. One record
// belongs to one thread at a time (the voice changer's processing thread);
// Run never allocates, locks or logs. Outputs saturate to 16 bits.
#pragma once

#include <cstdint>

#include "dsp/voice_changer_blocks/generator.h"

extern "C" {

#define MORVIK_ECHO_HISTORY 14496  // per channel
#define MORVIK_ECHO_BLOCK 1056     // samples per channel handled per pass
// Longest history Calcu allows, so that one pass always fits.
#define MORVIK_ECHO_MAX_DELAY (MORVIK_ECHO_HISTORY - MORVIK_ECHO_BLOCK)

// 174,256 bytes on a 64-bit build.
typedef struct EchoState {
  GeneratorState generator;  // sine of the swept delay
  int16_t inputHistoryL[MORVIK_ECHO_HISTORY];
  float wetHistoryL[MORVIK_ECHO_HISTORY];
  int16_t inputHistoryR[MORVIK_ECHO_HISTORY];
  float wetHistoryR[MORVIK_ECHO_HISTORY];
  int32_t delaySamples;  // base delay D, derived by Calcu
  int32_t channels;      // 1 mono, 2 interleaved stereo; other values: Run writes nothing
  int32_t sampleRate;
  float wetGain;   // gain of the feedback line in the mix
  float feedback;  // gain of the delayed line output fed back
  float dryGain;   // gain of the input in the mix (swept mode only)
  float delayMs;   // base delay
  float depthMs;   // sweep depth; exactly 0 selects the fixed-delay mode
  float rateHz;    // sweep frequency
} EchoState;

// Clears the four histories and resets the generator; settings stay.
void MORVIK_EchoReset_API(EchoState* e);

// D = trunc(delayMs/1000 × sampleRate); configures the sweep sine (start phase
// 0, rateHz) with an amplitude of the depth in samples. Histories longer than
// MORVIK_ECHO_MAX_DELAY are capped there (delay first, then depth), with one
// log line per capping call. Keeps the histories.
void MORVIK_EchoCalcu_API(EchoState* e);

// One frame of n samples (both channels together in stereo); in may equal out.
// Fixed mode: y(t) = x(t−D) + feedback·y(t−D), out = wet·y + x. Swept mode:
// per-sample delay d = trunc(A·sin φ + D) (at least 1), out = wet·y + dry·x.
// Any n is accepted (long frames run in passes of 1056 per channel, with the
// same result); an odd stereo count copies the last sample through.
void MORVIK_EchoRun_API(EchoState* e, const int16_t* in, int32_t n, int16_t* out);

// Preset setters: write wetGain, feedback, dryGain, delayMs, depthMs and rateHz
// and return their argument; Calcu must follow.
EchoState* MORVIK_Transformers(EchoState* e);
EchoState* MORVIK_Transformerslight(EchoState* e);
EchoState* MORVIK_Transformersheavy(EchoState* e);
EchoState* MORVIK_setflashback(EchoState* e);
EchoState* MORVIK_sethighschoolmoive(EchoState* e);
EchoState* MORVIK_setVibrato(EchoState* e);
EchoState* MORVIK_setBMB(EchoState* e);
EchoState* MORVIK_setDialectHeavy(EchoState* e);
EchoState* MORVIK_setDialectMid(EchoState* e);
EchoState* MORVIK_setDialectLight(EchoState* e);

}  // extern "C"
