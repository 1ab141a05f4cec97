// A cautious bound on the echo of a call's first moments, before the linear
// filter removes any. The echo of a far end heard within the last
// MORVIK_START_BOUND_SPAN blocks can be no louder, band by band, than that
// far end's loudest power over the span times a generous echo-path gain;
// where the capture is not clearly louder than this bound it may be echo
// alone, and the suppressor takes it down. A near talker louder than any
// echo the far end could raise passes. Until a delay is known nothing
// narrower can be said about the echo, and a filter placed at a delay needs
// some far-end talk before it removes any; the bound holds the echo of that
// time.
//
// Caller-owned record, reset before use; Process runs once per 10 or 20 ms
// call at the echo path's rate (8 or 16 kHz) and never allocates; Init
// allocates the transform. One thread per record.
#pragma once

#include <cstdint>

#include "dsp/fft/dsp_fft.h"

extern "C" {

// Bands of 500 Hz up to 8 kHz.
#define MORVIK_START_BOUND_BANDS 16
#define MORVIK_START_BOUND_BAND_HZ 500
// 10 ms blocks the far end is remembered for: the longest echo delay and
// room tail the bound covers (250 ms).
#define MORVIK_START_BOUND_SPAN 25
// Samples of a 10 ms block at 16 kHz, and the transform over two of them.
#define MORVIK_START_BOUND_BLOCK 160
#define MORVIK_START_BOUND_FFT 256

typedef struct MORVIK_StartBound {
  ne10_fft_r2c_plan_float32_t* fft;  // owned; null before Init
  int32_t rate;                      // 8000 or 16000
  int32_t block, fftSize, bands;
  float window[MORVIK_START_BOUND_FFT];
  int16_t farLine[MORVIK_START_BOUND_FFT], nearLine[MORVIK_START_BOUND_FFT];
  // Far band powers of the last MORVIK_START_BOUND_SPAN blocks (ring).
  float farBands[MORVIK_START_BOUND_SPAN][MORVIK_START_BOUND_BANDS];
  int32_t head;
  int32_t farBlocks;     // far-active blocks since the reset
  int32_t placedBlocks;   // blocks since the filter was placed
  int32_t workingBlocks;  // of them, blocks it did not add to the capture
  // 1 once released: the bound then stays off until the next reset, but for
  // one far-end onset after it ended before any far-end talk.
  int32_t released;
  int32_t talkerFirst;  // 1: it ended before any far-end talk (a near end alone)
  int32_t onset;        // 1: armed again at that far end's onset
  int32_t onsetBlocks;  // blocks since that onset (before it: since the talker)
  // 1: the far end started while a near talker who spoke first was still
  // talking (double talk from the first moment); the bound waits for the
  // filter's coarse placement under that talker (pendingBlocks far-active
  // blocks at most), then is armed as at an onset (doubleTalk).
  int32_t pending;
  int32_t pendingBlocks;
  int32_t doubleTalk;
  int32_t coarsePlacement;  // the filter's placement came from the coarse detector
  // The previous block's capture and bound band powers and its judgement
  // (the double-talk bound judges each block one block late).
  float lastNear[MORVIK_START_BOUND_BANDS], lastBound[MORVIK_START_BOUND_BANDS];
  int32_t lastTalk;
  // The coarse echo reference handed in for the next Process call (null:
  // none), its last fftSize samples, and the previous block's reference
  // band powers, capture-to-filter-output ratio and reference share of the
  // capture (the double-talk bound's late judgement subtracts it).
  const int16_t* reference;
  int16_t refLine[MORVIK_START_BOUND_FFT];
  float lastReference[MORVIK_START_BOUND_BANDS];
  float lastRemoval, lastRefShare;
  int32_t nearQuiet;   // 1: the last capture block before that onset held no talker
  int32_t pauseOnset;  // 1: that onset fell in a pause of the talker
  // 1 while that pause lasts: since the onset no block showed the talker
  // back (the capture is the echo alone).
  int32_t pauseHeld;
  // The linear filter's echo removal over the next call (power ratio, capture
  // over its output) and whether, since that onset's placement, it once
  // removed kFilterLearnt or more (it has learnt the echo path).
  float filterRemoval;
  int32_t filterLearnt;
  // The last call's gain cap per band (1 where nothing is taken).
  float cap[MORVIK_START_BOUND_BANDS];
} MORVIK_StartBound;

// rate 8000 or 16000: 0; -1 for another rate or out of memory. Resets.
int32_t MORVIK_StartBound_Init(MORVIK_StartBound* s, int32_t rate);
void MORVIK_StartBound_Free(MORVIK_StartBound* s);
// Forgets the far end and arms the bound again (a new call or a reset).
void MORVIK_StartBound_Reset(MORVIK_StartBound* s);
// Whether the filter's placement (the `placed` of the next Process) came
// from the coarse detector, which measured the echo's lag (1) or from the
// other estimators (0).
void MORVIK_StartBound_SetCoarsePlacement(MORVIK_StartBound* s, int32_t coarse);
// The linear filter's removal over the next Process call: the capture's
// power handed to it and its output's (both at the same rate).
void MORVIK_StartBound_SetFilterRemoval(MORVIK_StartBound* s, float capturePower, float outputPower);
// The coarse echo reference over the next Process call (start_echo.h: the
// far end at the echo's measured lag scaled 6 dB over its measured gain),
// `count` samples at the record's rate, or null. Read only during that call.
void MORVIK_StartBound_SetReference(MORVIK_StartBound* s, const int16_t* reference);
// Ends the bound for the rest of the call (the filter removes echo).
void MORVIK_StartBound_Release(MORVIK_StartBound* s);
// One call: `count` samples (whole 10 ms blocks, at most 20 ms) of the far
// end (as handed to the filter) and of the capture at the record's rate;
// `placed`: the filter is placed at a found echo delay; `filterAdds`: its
// output is louder than the capture; `echoGain`: the echo's power over the
// far end's measured at the placement (negative while unknown). Writes the gain cap per band (`bands`
// of MORVIK_START_BOUND_BAND_HZ each, see the return) to s->cap: the share
// of the capture's power that is more than the bound, in amplitude, floored
// at -40 dB. The bound ends on its own after the first far-end talk without
// a placement, after a placed filter's first blocks, or for a near talker
// louder than it (start_bound.cc says how long); a far end starting after
// such a talker spoke alone arms it once more. Returns the number of bands
// (0 once the bound has ended: every cap is then 1).
int32_t MORVIK_StartBound_Process(MORVIK_StartBound* s, const int16_t* far, const int16_t* capture, int32_t count,
                                  int32_t placed, int32_t filterAdds, float echoGain);

}  // extern "C"
