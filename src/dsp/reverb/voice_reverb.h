// Voice reverb: a preset-driven front over two reverberation engines, an
// exciter followed either by a multi-tap echo and a feedback delay network,
// or by the room reverb (GVerb wrapper). A preset number (or, for preset 0,
// seven user values) becomes one interface record that configures the
// exciter, echo and network and the room reverb's four settings; word 19 of
// the record chooses the engine.
//
// Lifecycle: Create → Reset (format) → Parser (preset) → Proc per frame →
// Free. Parser may run again between frames; it re-initialises the exciter,
// echo and network but keeps the room reverb's buffers (and its tail).
//
// Samples are floats in −1..1. One handle is used by one thread at a time.
// Create, Reset and Free allocate or release; Parser and Proc never allocate
// or lock. Parser prints its failures ("Vreb Parser …") on standard output,
// Proc its exciter failure ("Vreb Proc Failed").
#pragma once

#include <cstdint>

#include "dsp/reverb/libireverb.h"
#include "dsp/reverb/vreb_blocks.h"

extern "C" {

typedef struct VoiceReverbState {
  VrebExcState exciter;
  VrebEchoState echo;
  float echoFeedback;  // last echo feedback sample
  VrebFdnState fdn;
  float echoFeedbackGain;  // linear, from word 13
  float fdnOutputGain;     // linear, from word 14
  myReverb* roomReverb;    // null only after a failed Reset
  int32_t useRoomReverb;   // 1 room reverb, 0 echo and network
} VoiceReverbState;

// Allocates a zeroed state and opens the room reverb for 48000 Hz, mono,
// 960-sample frames and a 1 s output delay line. 0, or −1 when handle is
// null or the room reverb cannot be opened (*handle is then null).
int32_t MORVIK_libVoiceReverbCreate(VoiceReverbState** handle);

// Closes the room reverb and releases the state: 0, or −1 (nothing
// released) for a null handle or a handle whose room reverb is missing.
int32_t MORVIK_libVoiceReverbFree(VoiceReverbState* handle);

// Re-initialises the exciter, echo and network (returning the first non-zero
// code), then closes and reopens the room reverb with the given sample rate,
// channels, frame length and output delay time in seconds. 0; −1 for a null
// handle, a missing room reverb, or a reopen that failed (the room reverb is
// then missing until a later Reset succeeds).
int32_t MORVIK_libVoiceReverbReset(VoiceReverbState* handle, int32_t sampleRate, int32_t channels,
                                   int32_t frameLength, float delayTime);

// Applies `preset` (0 takes the user values u0..u6; 8 and above share one
// row) for `sampleRate`. Block failures are printed and the remaining steps
// still run. 0, or −1 for a null handle.
//
// For a sound designer: Proc applies no limiting. Presets 1, 4 and 5 add
// enough echo and network energy that a half-scale input (peaks at 0.5)
// already peaks above full scale (1.0) at the output; feed them quieter
// input or put a limiter after the reverb.
int32_t MORVIK_libVoiceReverbParser(VoiceReverbState* handle, int32_t sampleRate, uint32_t preset, float u0,
                                    float u1, float u2, float u3, float u4, float u5, float u6);

// n samples from in to out (different arrays). The exciter always runs
// first; the result is its code (0 on success, "Vreb Proc Failed" printed
// otherwise), or −1 after the exciter when the room reverb is missing or the
// room-reverb path runs on a room reverb opened for more than one channel,
// or −1 with nothing written for a null argument.
int32_t MORVIK_libVoiceReverbProc(VoiceReverbState* handle, const float* in, float* out, int32_t n);

}  // extern "C"
