// Minimum-statistics noise-floor trackers (and a running-maximum companion)
// over per-frame levels in dB. The caller owns the floor, the counter and a
// history of `window` values; each call takes one level and returns 1 when the
// estimate was updated, else 0. Plain functions, no allocation.
#pragma once

#include <cstdint>

extern "C" {

// A drop below the floor sets it (not below -80) at once, except a drop of
// more than 10 dB under a floor below -40 (ignored). Levels far above a
// floor above -56 (L > -40 and L > f + 21) are not recorded. A full window
// sets the floor to its minimum (at most 0), rising at most 7 dB per window.
// `count` is not read.
int32_t MORVIK_noise_db3(int32_t count, float* floor, int32_t* counter, float* history, int32_t window, float level);
// As MORVIK_noise_db3 with the floor limited at -67.
int32_t MORVIK_noise_dbvip(int32_t count, float* floor, int32_t* counter, float* history, int32_t window,
                           float level);
// A drop sets the floor; L > -50 and L > f + 18 restarts the window; a full
// window sets the floor to its minimum (at most 0) without rise limit.
int32_t MORVIK_noise_db2(int32_t count, float* floor, int32_t* counter, float* history, int32_t window, float level);
// Running maximum: a higher level sets it; a full window sets it to the
// window's maximum (at least -100).
int32_t MORVIK_Max_dbCalcu(float* max, int32_t* counter, float* history, int32_t window, float level);

// Snapshot state of the frame-keeping trackers (caller-owned, frames of at
// most MORVIK_NOISE_FRAME_MAX samples).
#define MORVIK_NOISE_FRAME_MAX 1024
typedef struct MORVIK_NoiseFrameState {
  int16_t snapshot[MORVIK_NOISE_FRAME_MAX];   // the frame that best shows the noise floor
  int16_t candidate[MORVIK_NOISE_FRAME_MAX];  // the quietest frame of the running window
  float candidate_floor;                      // its level (dB)
  int32_t countdown;                          // ms; -9999 = idle
  int32_t frame_length;                       // samples held in snapshot / candidate
} MORVIK_NoiseFrameState;

// Sets the countdown idle and clears both frames.
void MORVIK_NoiseFrameReset(MORVIK_NoiseFrameState* frames);

// MORVIK_noise_db2 with a noise-frame snapshot and 2 dB floor rises: a drop
// to -65 dB or more sets the floor and adopts the frame; deeper drops adopt
// the frame while the floor is above -55 dB, else start a countdown (20 ms
// per call) after which the stored candidate is adopted unless it lies more
// than 15 dB below the floor. A level below the history slot it overwrites
// makes the frame the candidate. At a window end a minimum more than 7 dB
// above the floor raises it by 2 dB and the snapshot becomes the candidate
// scaled by 10^((f + 2 - minimum) / 20); otherwise the snapshot becomes the
// candidate unscaled. Frames longer than the state holds are refused (0).
int32_t MORVIK_noise_db4(int32_t count, float* floor, int32_t* counter, float* history, int32_t window, float level,
                         const int16_t* frame, int32_t n, MORVIK_NoiseFrameState* frames);
// Float-frame form (samples truncated to 16 bits when copied), without the
// -65 / -55 dB rules.
int32_t MORVIK_noise_db5(int32_t count, float* floor, int32_t* counter, float* history, int32_t window, float level,
                         const float* frame, int32_t n, MORVIK_NoiseFrameState* frames);

}  // extern "C"
