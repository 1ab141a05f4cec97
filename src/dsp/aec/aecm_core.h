// Echo delay alignment: buffers the far end, finds how many 64-sample blocks
// the echo in the capture lags it (fingerprint delay first when enabled, else
// the binary-spectrum estimator, smoothed with a 5-block lead and hysteresis)
// and hands each capture block with its aligned far block to the block echo
// canceller; 80-sample frames in and out at the AEC rate (8 or 16 kHz).
//
// The wrapper owns the core, the 4000-sample far-end buffer and the fingerprint
// detector; Create allocates everything, Free releases it; the per-call paths
// never allocate. What the owning canceller front decides per call (fixed
// delay, hardware-3A flag, run modes) and what it reads back (delays,
// similarity) lives in MORVIK_AecmAlignContext, a record the front embeds
// (aecm_aec.h), so the core needs nothing of the front. One thread per
// wrapper.
#pragma once

#include <cstdint>

#include "dsp/aec/aecm_delay_estimator.h"
#include "dsp/aec/block_aec.h"
#include "dsp/aec/early_delay.h"
#include "dsp/aec/echo_delay.h"
#include "dsp/queue/ring_buffer.h"

extern "C" {

#define MORVIK_AECM_FRAME 80
#define MORVIK_AECM_BLOCK 64
#define MORVIK_AECM_FAR_BUFFER 4000
#define MORVIK_AECM_RING 144

#define MORVIK_AECM_UNSPECIFIED_ERROR 12000
#define MORVIK_AECM_UNINITIALIZED_ERROR 12002
#define MORVIK_AECM_NULL_POINTER_ERROR 12003
#define MORVIK_AECM_BAD_PARAMETER_ERROR 12004
#define MORVIK_AECM_BAD_PARAMETER_WARNING 12100

typedef struct MORVIK_AecmAlignContext {
  MORVIK_ULMA_Aec* aec;     // block canceller (required)
  void* ns;                 // suppressor told about delay drifts (may be null)
  int32_t fixedDelay;       // blocks; -1: estimate
  int32_t hardware3A;       // 1: the binary estimator is not run
  int32_t echoEstimateUse;  // 2: the aligned far end is scaled by about -10 dB
  int32_t runMode;          // 2: the canceller is bypassed (output = capture)
  // Read back (and partly kept) by the front.
  int32_t delayReady;        // a fingerprint or fixed delay is available
  int32_t fingerprintDelay;  // blocks
  int32_t binaryResult;      // last binary estimator result (-3: not run)
  int32_t appliedDelay;      // blocks
  float maxSimilarity;       // largest fingerprint similarity of the call
  int32_t earlyDelay;        // blocks, the coarse estimate before a lock (-1: none)
  int32_t echoPathLost;      // 1 while a filter that removed echo lets it through
} MORVIK_AecmAlignContext;

typedef struct MORVIK_AecmCore {
  MORVIK_UlmaWebRtc_RingBuffer* farFrames;
  MORVIK_UlmaWebRtc_RingBuffer* nearFrames;
  MORVIK_UlmaWebRtc_RingBuffer* outFrames;
  MORVIK_UlmaWebRtc_RingBuffer* echoFrames;
  MORVIK_UlmaWebRtc_RingBuffer* alignedFrames;
  uint16_t rateMultiplier;
  MORVIK_AecmaecDelayEstimator* estimator;
  int16_t farHistory[MORVIK_AECM_MAX_HISTORY][MORVIK_AECM_BLOCK];
  int32_t writeIndex;
  int32_t readIndex;
  int32_t blockCounter;
  alignas(32) int16_t farBlock[2 * MORVIK_AECM_BLOCK];
  alignas(32) int16_t nearBlock[2 * MORVIK_AECM_BLOCK];
  MORVIK_AecmDelaySmoother smoother;
  MORVIK_EarlyDelay early;
  // Watch on the linear stage: smoothed block energies of the capture and of
  // the cancelled output; blocks left during which it counts as having
  // removed echo lately; blocks in a row it let a loud capture through.
  float watchIn, watchOut;
  int32_t watchRemoving, watchPassing;
  // Blocks in a row the output came out well louder than a loud capture, and
  // blocks left during which the echo path counts as lost (the filter removed
  // echo lately and now adds to it).
  int32_t lostPassing, lostBlocks;
  // The coarse detector re-armed mid-call: 0 idle, 1 searching, 2 the filter
  // moved to its estimate and held there until the other estimators agree.
  int32_t rearm, rearmBlocks;
  // The last captured blocks (ring, newest at nearHead), against which the
  // filter's taps are tried at another alignment when the delay moves.
  int16_t nearHistory[ULMA_AEC_TRIAL_BLOCKS + 1][MORVIK_AECM_BLOCK];
  int32_t nearHead;
  int32_t repointTaps;  // which taps a repointed filter takes (block_aec.h)
  // A scan for where the kept taps fit after a loss: the next alignment to
  // try (-1 idle), the filter's alignment when it began, the best so far,
  // the taps tried; 1 once a scan ran for the current loss.
  int32_t scanNext, scanFrom, scanAt, scanTaps, scanDone;
  float scanBest;
  int32_t previousFingerprintDelay;
  uint16_t firstEstimate;
  MORVIK_ECDelayState* fingerprint;
  int32_t rate;
  float similarity;
  int32_t historyLength;
  int32_t useFingerprint;
  int32_t longHistory;
  // Per-block scratch.
  int16_t work[256];
  int16_t spectrum[2 * MORVIK_AECM_SPECTRUM];
  uint16_t farMagnitude[MORVIK_AECM_SPECTRUM];
  uint16_t nearMagnitude[MORVIK_AECM_SPECTRUM];
  int16_t aligned[MORVIK_AECM_BLOCK];
  int16_t cancelled[MORVIK_AECM_BLOCK];
  int16_t echo[MORVIK_AECM_BLOCK];
  int16_t scratch[MORVIK_AECM_FRAME];
} MORVIK_AecmCore;

typedef struct MORVIK_AecmWrapper {
  int32_t rate;
  int16_t lastFar[2][MORVIK_AECM_FRAME];
  uint16_t initFlag;  // 42 once initialised
  MORVIK_UlmaWebRtc_RingBuffer* farBuffer;
  int32_t errorCode;
  MORVIK_AecmCore* core;
} MORVIK_AecmWrapper;

int32_t MORVIK_iAecm_CreateCore(MORVIK_AecmCore** out, int32_t longHistory, int32_t useFingerprint);
int32_t MORVIK_iAecm_InitCore(MORVIK_AecmCore* core, int32_t rate);
void MORVIK_iAecm_FreeCore(MORVIK_AecmCore* core);

// 0, or -1 with nothing left allocated.
int32_t MORVIK_iAecm_Create(MORVIK_AecmWrapper** out, int32_t longHistory, int32_t useFingerprint);
// rate 8000 or 16000; 0, or -1 with the error code set.
int32_t MORVIK_iAecm_Init(MORVIK_AecmWrapper* w, int32_t rate);
// count 80 or 160; 0 when every sample was buffered, else -1.
int32_t MORVIK_iAecm_BufferFarend(MORVIK_AecmWrapper* w, const int16_t* samples, int32_t reserved,
                                  int32_t count);
// Discards count far samples; 0 when they were there, else -1.
int32_t MORVIK_iAecm_SpeedBufferFarend(MORVIK_AecmWrapper* w, int32_t reserved, int32_t count);
// One 10 ms call at the AEC rate (count 80 or 160): out and echoOut receive the
// cancelled capture and the echo estimate, farIo (may be null) the aligned far
// end, consumedFar (may be null) the far samples read for this call.
// 0; -1 on errors; -1 with warning 12100 when delayMs lay outside 0 .. 500
// (the call was processed).
// The front's MORVIK_iAecm_Find adds the two-band split and the detector
// reference around this.
int32_t MORVIK_iAecm_FindAligned(MORVIK_AecmWrapper* w, MORVIK_AecmAlignContext* ctx, const int16_t* nearIn,
                          int16_t* out, int32_t count, int32_t delayMs, int16_t* echoOut,
                          int16_t* farIo, int16_t* consumedFar);
int32_t MORVIK_iAecm_Reset(MORVIK_AecmWrapper* w);
int32_t MORVIK_iAecm_clean_farend(MORVIK_AecmWrapper* w);
int32_t MORVIK_iAecm_get_error_code(const MORVIK_AecmWrapper* w);
int32_t MORVIK_iAecm_Free(MORVIK_AecmWrapper* w);

// One 64-sample block pair; returns the aligned far block (a history slot).
const int16_t* MORVIK_Aecmaec_ProcessBlock_Align(MORVIK_AecmCore* core, MORVIK_AecmAlignContext* ctx,
                                                 const int16_t* far64, const int16_t* near64);
void MORVIK_Aecmaec_ProcessFrame(MORVIK_AecmCore* core, MORVIK_AecmAlignContext* ctx,
                                 const int16_t* far80, const int16_t* near80, int16_t* out80,
                                 int16_t* echo80, int16_t* farOut80);

}  // extern "C"
