// Schroeder reverberator of the voice-changer: four parallel feedback combs
// (30, 35, 40, 45 ms) whose gains give a 60 dB decay in the reverberation
// time, summed and passed through two series all-passes (gain 0.7), mixed with
// the dry input. Mono or interleaved stereo, sample rates up to 48 kHz.
//
// C-style block on a caller-owned record: fill the caller fields, Reset, Calcu,
// then Run per frame; Calcu may be repeated between frames without clearing
// the tails. One record belongs to one thread at a time; Run never allocates,
// locks or logs. Outputs saturate to 16 bits.
#pragma once

#include <cstdint>

extern "C" {

#define MORVIK_REVERB_ALLPASS_HISTORY 240  // 5 ms at 48 kHz
#define MORVIK_REVERB_BLOCK 1056           // samples per channel handled per pass
#define MORVIK_REVERB_MAX_RATE 48000

// One channel: 47,040 bytes.
typedef struct SchroederChannelState {
  int16_t comb1InputHistory[1440];
  float comb1OutputHistory[1440];
  int16_t comb2InputHistory[1680];
  float comb2OutputHistory[1680];
  int16_t comb3InputHistory[1920];
  float comb3OutputHistory[1920];
  int16_t comb4InputHistory[2160];
  float comb4OutputHistory[2160];
  float allpass1InputHistory[MORVIK_REVERB_ALLPASS_HISTORY];
  float allpass1OutputHistory[MORVIK_REVERB_ALLPASS_HISTORY];
  float allpass2InputHistory[MORVIK_REVERB_ALLPASS_HISTORY];
  float allpass2OutputHistory[MORVIK_REVERB_ALLPASS_HISTORY];
} SchroederChannelState;

// 94,160 bytes.
typedef struct ReverbState {
  SchroederChannelState channelState[2];  // left (or only) and right
  float combDelays[4];                    // samples, derived
  float allpassDelays[2];                 // samples, derived
  float combGains[4];                     // derived
  float allpassGains[2];                  // 0.7, 0.7
  float dryGain;                          // caller
  float wetGain;                          // caller
  float allpassDelayMs[2];                // caller
  int32_t reverbTimeMs;                   // caller: 60 dB decay time
  int32_t combInputMode;  // caller: 0 current input, 1 input delayed like the feedback, other: no combs
  int32_t channels;       // caller: 1 or 2; other values: Run writes nothing
  int32_t sampleRate;     // caller: at most 48000
} ReverbState;

// Zeroes both channel states; the configuration stays.
void MORVIK_ReverbReset_API(ReverbState* r);

// Comb delays rate × {30, 35, 40, 45} / 1000, all-pass delays ms × rate / 1000,
// comb gains 10^(−{90, 105, 120, 135}/T), all-pass gains 0.7. The rate used for
// the delays is kept within 1..48000, each all-pass delay within 0..240 samples
// and T at 1 ms or more (one log line per call that had to clamp).
void MORVIK_ReverbCalcu_API(ReverbState* r);

// One frame of n samples (both channels together in stereo); in may equal out.
// Any n is accepted (long frames run in passes of 1056 per channel); an odd
// stereo count copies the last sample through.
void MORVIK_ReverbRun_API(ReverbState* r, const int16_t* in, int32_t n, int16_t* out);

// The same with a dry and a wet gain per sample of one channel (the arrays
// hold n, or n/2 in stereo, entries and serve both channels); any mode but 1
// behaves as mode 0.
void MORVIK_ReverbRun_API_VR(ReverbState* r, const int16_t* in, int32_t n, int16_t* out, const float* dry,
                             const float* wet);

// One channel of the above.
void MORVIK_Schroeder(SchroederChannelState* c, const ReverbState* r, const int16_t* in, int32_t n, int16_t* out);
void MORVIK_Schroeder_VR(SchroederChannelState* c, const ReverbState* r, const int16_t* in, int32_t n,
                         int16_t* out, const float* dry, const float* wet);

// Comb stage: y(t) = x(t − (Dx−1)) + g·y(t − (Dy−1)); n <= 1056 float outputs.
// The input history keeps the last Dx−1 inputs, the output history the last
// Dy−1 outputs (the caller sizes them). Refused (nothing written) for Dx or Dy
// below 1 or n above 1056.
void ZUBOcomb_sindout(float* out, const int16_t* in, int32_t n, float* yh, int16_t* xh, int32_t dx, int32_t dy,
                      float g);

// All-pass stage: y(t) = g·x(t) + x(t − (Dx−1)) − g·y(t − (Dy−1)); out may
// equal in. Histories and refusals as for the comb.
void ZUBOap_dindout(float* out, const float* in, int32_t n, float* yh, float* xh, int32_t dx, int32_t dy, float g);

}  // extern "C"
