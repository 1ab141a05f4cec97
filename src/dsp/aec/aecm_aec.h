// Echo canceller front: one object that turns a captured stream (8 .. 192 kHz)
// and its far end (the played-out signal) into echo-cancelled, noise-
// suppressed speech. It sequences the delay alignment (aecm_core.h), the block
// canceller (block_aec.h), the classic noise suppressor (ns_interface.h, the
// residual-echo and noise stage), the echo detectors (ec_detect.h), the
// resamplers at the edges and a two-band split when the suppressor runs at
// 32 kHz. The echo path runs at the AEC rate (8 or 16 kHz), the suppressor at
// the NS rate (8, 16 or 32 kHz).
//
// Opaque heap object: open allocates everything (the only allocations), far
// and near calls never allocate, close frees. No locks, no thread of its own:
// far-end and near-end calls of one instance must not overlap (one thread, or
// the caller serialises them).
#pragma once

#include <cstdint>

#include "dsp/aec/aecm_core.h"
#include "dsp/aec/band_split.h"
#include "dsp/aec/block_aec.h"
#include "dsp/aec/echo_delay.h"
#include "dsp/aec/start_bound.h"
#include "dsp/aec/start_echo.h"
#include "dsp/resample/ulma_resample.h"
#include "dsp/vad/smooth_flag.h"
#include "dsp/vad/td_vad.h"

extern "C" {

// Per-call limits that follow from the buffers.
#define MORVIK_AEC_MAX_NS_SAMPLES 960
#define MORVIK_AEC_MAX_AEC_SAMPLES 320
#define MORVIK_AEC_HIGH_DELAY 48

// State of the echo detectors (ec_detect.h): flags, counters and reports that
// the VoIP engine reads through the reader ids of MORVIK_ulma_aec_ctrl.
typedef struct MORVIK_EcDetectors {
  MORVIK_ECDelayState* ecInvalid;   // created by command 57
  MORVIK_EchoDetectState* echo;     // created by command 19
  int32_t highThreshold, highCount;  // 10, similarity above 0.69
  int32_t midThreshold, midCount;    // 30, similarity in (0.65, 0.69]
  int32_t ecInvalidMode, echoMode;
  int32_t ecInvalidAllocFailed, echoAllocFailed;
  int32_t hw3aState;  // 0 judged off, 1 judged on, -1 not evaluated
  int32_t ecInvalidPeak;  // -98 without detector
  int32_t ecInvalidFlag;
  int32_t detectorDelay;  // blocks
  int32_t ecInvalidEvents, midEvents;
  int32_t echoPeak;
  int32_t echoBlocks, above065;
  int32_t lastEcInvalidPeak, lastEchoPeak;
  int32_t hw3aSum, hw3aCount;
  float hw3aScore;
  int32_t hw3aLevel;
  // Leak counters, cleared after every evaluation.
  int32_t farActive, nearActive, outActive, scoreAbove3, scoreAbove1, levelAbove3, levelAbove1,
      levelAbove0;
  int32_t evaluationBlock;  // 100
  int32_t ringIndex;
  int32_t roundLength;  // 1000
  int32_t rings[7][20];  // Eng-Mic, Eng-Out, Echo-H, Echo-L, Corr-H, Corr-M, Corr-L
  float echoSimilarity;
  int32_t echoScore;
  int32_t echoLeakCount;
  int32_t simplexCounter, simplexFlag;
} MORVIK_EcDetectors;

typedef struct MORVIK_AecmAecInst {
  int32_t farRate, captureRate, outputRate;
  int32_t id;
  int32_t defaultRunMode;
  int32_t runModeFixed;
  int32_t transparentMode;
  int32_t nldMode;
  MORVIK_AecmWrapper* align;
  MORVIK_ULMA_Aec* aec;
  void* ns;
  int32_t aecRate, nsRate;
  int32_t farActivityCount;
  int32_t bandSplit;
  MORVIK_SplitState split[2];  // echo-cancelled signal, echo estimate
  MORVIK_ulma_resample* farToAec;
  MORVIK_ulma_resample* captureToNs;
  MORVIK_ulma_resample* nsToOutput;
  MORVIK_ulma_resample* captureToAec;
  MORVIK_ulma_resample* nsToAec;
  int16_t farFrame[320];
  int16_t detectorRef[320];  // four slots of 80 consumed far samples
  int32_t detectorSlot;
  MORVIK_TdVADState farVad;
  int32_t nearFlag, nearSmoothed;
  MORVIK_SimpleSmoothFlag nearSmoother;
  MORVIK_TdVADState nearVad;
  MORVIK_TdVADState outVad;
  int16_t captureAec[1088];
  int16_t highLine[MORVIK_AEC_HIGH_DELAY + 160];
  int32_t headset;
  int32_t howling;
  int32_t leakEchoMode;
  int32_t farA;
  MORVIK_SimpleSmoothFlag farASmoother;
  int32_t hang;
  int32_t farB, farBRelease;
  MORVIK_SimpleSmoothFlag farBSmoother;
  int16_t detectorIn[320];
  MORVIK_EcDetectors det;
  int32_t nsEchoIndication;
  // The settings the alignment core reads (fixed delay, hardware-3A flag,
  // current EC run mode: 0 off, 1 normal, 2 bypass, 3/4 block levels;
  // echo-estimate use mode) and the reports it writes (applied delay, binary
  // result, fingerprint delay, delay-ready flag, similarity).
  MORVIK_AecmAlignContext ctx;
  uint16_t callCounter, periodIndex;
  int16_t peaks[5];
  uint16_t peakStep;
  float outputGain;
  int32_t ecOn;
  int32_t specialWorkMode;
  int32_t muteArmed;
  int32_t nsEchoCount;
  // Smoothed energies of the capture and of the linear stage's output.
  float linearIn, linearOut;
  // Mean square per sample (NS rate) of the last call's capture and of the
  // linear stage's output, formed with that output; both the capture's when
  // the linear stage did not run. The VoIP engine reads them to tell what
  // the residual-echo stage took down from what the filter removed.
  float linearBlockIn, linearBlockOut;
  // Gain on the output at the end of the last call: below 1 while the echo
  // path is lost and the far end talks.
  float lostGain;
  // 1 once a call under the core's lost-path mark found the linear output no
  // louder than the capture: the fade stays off until the mark clears.
  int32_t lostFadeDone;
  // The coarse echo reference of the call's first moments (start_echo.h),
  // its 32 kHz synthesis, and the reference at the NS rate.
  MORVIK_StartEcho startEcho;
  MORVIK_SplitState startSplit;
  int16_t startLow[MORVIK_AEC_MAX_AEC_SAMPLES];
  int16_t startRef[MORVIK_AEC_MAX_NS_SAMPLES];
  // The cautious bound on the echo before the filter removes any
  // (start_bound.h), handed to the suppressor as gain caps.
  MORVIK_StartBound startBound;
  // Milliseconds left in which the suppressor takes a band its echo estimate
  // covers whole as echo alone from that frame on (after the filter's
  // placement at a far-end onset over a talking near end; aecm_aec.cc).
  int32_t coveredFreshMs;
  // 1 from a reset mid-call until the restarted filter is placed again.
  int32_t restartUnplaced;
  int32_t printFlag;
  int32_t hw3aDetect;  // command 41, stored only
  int32_t cmd47, cmd54, cmd604, cmd605;
  // Per-call work buffers (NS rate unless noted).
  int16_t nsIn[MORVIK_AEC_MAX_NS_SAMPLES];
  int16_t cancelled[MORVIK_AEC_MAX_NS_SAMPLES];
  int16_t echoEst[MORVIK_AEC_MAX_NS_SAMPLES];
  // The capture as late as the linear stage's output (that output plus its
  // echo estimate): the linear stage re-blocks the capture into its own
  // blocks and delivers it some samples later.
  int16_t alignedCapture[MORVIK_AEC_MAX_NS_SAMPLES];
  int16_t nsOut[MORVIK_AEC_MAX_NS_SAMPLES];
  int16_t farWork[MORVIK_AEC_MAX_AEC_SAMPLES * 2];
  int16_t lowIn[160], highIn[160], lowOut[160], lowEcho[160], zeros[160], consumed[160];
} MORVIK_AecmAecInst;

// far_rate, capture_rate, output_rate: 8000, 16000, 22050, 24000, 32000,
// 44100, 48000, 96000 or 192000. wide_band 1 lets 32 .. 48 kHz streams be
// suppressed at 32 kHz in two bands. Null on a bad rate or out of memory.
MORVIK_AecmAecInst* MORVIK_ulma_aec_open(int32_t far_rate, int32_t capture_rate, int32_t output_rate,
                                         int32_t wide_band, int32_t use_fingerprint_delay,
                                         int32_t long_history);
// 0; -1 suppressor init failed; -2 unsupported rate; -3 null instance.
int32_t MORVIK_Aecmaec_Init(MORVIK_AecmAecInst* inst, int32_t far_rate, int32_t capture_rate,
                            int32_t output_rate, int32_t wide_band, int32_t use_fingerprint_delay);
// One far-end frame (whole 10 ms blocks, at most 320 samples at the AEC rate
// after conversion). 0; -1 when the far buffer overflowed or the converted
// length is 0; -3 null arguments; -5 bad count (nothing stored).
int32_t MORVIK_ulma_aec_far_run(MORVIK_AecmAecInst* inst, const int16_t* samples, int32_t count);
// One capture frame of count samples at the capture rate: whole 10 ms blocks,
// and 20 ms (the suppressor's frame) whenever the suppressor runs. output
// receives *output_count samples at the output rate (may alias capture).
// 0; -3 null arguments or missing blocks; -5 bad count (nothing written);
// a non-zero result of the alignment core ends the call with that result.
int32_t MORVIK_ulma_aec_near_run(MORVIK_AecmAecInst* inst, const int16_t* capture, int32_t count,
                                 int16_t* output, int32_t* output_count, int32_t delay_ms,
                                 int32_t* echo_flag_out, int32_t aec_enable, int32_t ns_enable,
                                 int32_t no_start_mute);
// Sets or reads one parameter (argument: one 32-bit value, a float for 606).
// 0, or -1 for a null instance or argument or an unknown id.
int32_t MORVIK_ulma_aec_ctrl(MORVIK_AecmAecInst* inst, int32_t id, void* argument);
// 500: the suppressor handle (void*); 501: its last frame without neural
// gains (int16_t*). 0, or -1 for other ids or null arguments.
int32_t MORVIK_ulma_aec_query(MORVIK_AecmAecInst* inst, int32_t id, void* result);
int32_t MORVIK_ulma_aec_reset(MORVIK_AecmAecInst* inst);
void MORVIK_ulma_aec_close(MORVIK_AecmAecInst* inst);

// One 10 ms call of the alignment core on the front's buffers: count samples
// at the AEC rate; nearIn, out and echoOut at the NS rate (split into two
// bands and joined again at 32 kHz); farIo receives the aligned far end.
int32_t MORVIK_iAecm_Find(MORVIK_AecmAecInst* inst, const int16_t* nearIn, int16_t* out, int32_t count,
                          int32_t delayMs, int16_t* echoOut, int16_t* farIo);

}  // extern "C"
