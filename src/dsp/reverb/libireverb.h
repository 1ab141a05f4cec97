// Reverb wrapper around the room reverberator: dry/wet mix, a short output
// delay line and mono or interleaved stereo framing, plus the interleave
// helpers of the effect libraries.
//
// C-style API; the caller owns the record from Open (or Reset) to Close.
// Open allocates everything; Process never allocates, locks or logs. One
// record is used by one thread at a time. Samples are in 16-bit scale
// (the output delay line truncates the wet signal to whole numbers).
#pragma once

#include <cstdint>

#include "dsp/reverb/gverb.h"

extern "C" {

typedef struct myReverb {
  int32_t rate;
  float* fDelayBufL;  // int(rate·delayTime + 1) floats
  float* fDelayBufR;
  int32_t delayLength;  // samples in use, 1 after open
  uint64_t counter;     // samples written to the delay lines
  float delayTime;      // seconds
  ty_gverb* verb;
  float curIn;
  float curInL;
  float curInR;
  float curOutL;
  float curOutR;
  float* OutL;  // one frame per channel
  float* OutR;
  float revTime;
  float dryGain;  // 0.8 after open
  float wetGain;  // 1.0 after open
  float level;
  int32_t channels;
  // Not part of the documented record: sizes the bounds checks use.
  int32_t frameLength;
  int32_t delayBufSize;
} myReverb;

// A wrapper with the default reverberator, or null when rate is not in
// 1..48000, channels is not 1 or 2, frameLength < 1, delayTime is not a
// finite value in 0..3600 s, or memory cannot be had.
myReverb* MORVIK_LibIReverbOpen(int32_t rate, int32_t channels, int32_t frameLength, float delayTime);
// Closes *handle (when not null) and opens a new wrapper, which is stored in
// *handle and returned (null on failure).
myReverb* MORVIK_LibIReverbReset(myReverb** handle, int32_t rate, int32_t channels, int32_t frameLength,
                                 float delayTime);
// Releases everything; null is ignored.
void MORVIK_LibIReverbClose(myReverb* h);
// Setting 1: reverberation time = value·16.2 s. 2: level (dry and early
// level). 3: wet gain = 2·value. 4: output delay = clamp(value, 0, 1) of the
// open delay time. Other settings are ignored. 0, or −1 for a null handle.
int32_t MORVIK_LibIReverbSetReverb(myReverb* h, int32_t setting, float value);
// One frame: count samples (all channels, interleaved in stereo). Mono
// writes count samples to out (outCount must hold them); stereo interleaves
// into out when channels·frames equals outCount. Returns 0, or −1 (nothing
// written) for a null pointer, count < 1, count above channels·frameLength,
// or an odd stereo count.
int32_t MORVIK_LibIReverbProcess(myReverb* h, const float* in, int32_t count, float* out, int32_t outCount);
// 1 or 2, or −1 for a null handle.
int32_t MORVIK_LibIReverbGetChannelNum(const myReverb* h);

// One step of the left or right output delay line on curOutL / curOutR;
// both advance the one shared counter.
void MORVIK_DelayL(myReverb* h);
void MORVIK_DelayR(myReverb* h);

// Interleave helpers: act only when channels is 2, channels·frames equals
// count and frames ≥ 1; otherwise nothing is touched.
void MORVIK_SplitCh(const int16_t* in, int32_t count, int16_t* left, int16_t* right, int32_t frames,
                    int32_t channels);
void MORVIK_Mergech(const int16_t* left, const int16_t* right, int32_t frames, int16_t* out, int32_t count,
                    int32_t channels);
void MORVIK_SplitChFloatIO(const float* in, int32_t count, float* left, float* right, int32_t frames,
                           int32_t channels);
void MORVIK_MergechFloatIO(const float* left, const float* right, int32_t frames, float* out, int32_t count,
                           int32_t channels);

}  // extern "C"
