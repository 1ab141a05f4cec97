// Echo detectors of the canceller front: they watch the front's final output
// against the far end it consumed and turn what they see into flags,
// counters and recommendations (canceller ineffective, echo present, the
// platform's own echo cancellation judged on or off, echo leaking through,
// half-duplex advisable). They never change the audio.
//
// Plain functions on the front's instance, called on its thread by near_run
// (instance id 0 only) and by its control entry; detector records are
// allocated by commands 19 and 57 and freed by close. Nothing here allocates
// per call.
#pragma once

#include <cstdint>

#include "dsp/aec/aecm_aec.h"

extern "C" {

// Resets the detector counters to their open values (detectors stay absent).
void MORVIK_EC_InitState(MORVIK_EcDetectors* d);
// The whole per-call sequence on n output samples at the NS rate; -3 for a
// null instance, else 0. Nothing happens while neither detector exists.
int32_t MORVIK_EC_DetectAll(MORVIK_AecmAecInst* inst, const int16_t* output, int32_t count);
// The canceller-ineffective check alone; the rounded similarity percentage
// (0 without detector).
int32_t MORVIK_EC_DetectEcInvalid(MORVIK_AecmAecInst* inst, const int16_t* signal, int32_t count);
// Counts one similarity s with the detector delay delayMs (above 300 ms counts
// as 0) towards the ineffective flag.
void MORVIK_EC_JudgeEcInvalid(MORVIK_AecmAecInst* inst, float delayMs, float s);
void MORVIK_EC_DetectEcho(MORVIK_AecmAecInst* inst, const int16_t* signal, int32_t count);
// Turns one echo-detector similarity into the call's echo score.
void MORVIK_EC_ScoreEcho(MORVIK_AecmAecInst* inst, float s);
void MORVIK_EC_DetectHW3A(MORVIK_AecmAecInst* inst);
void MORVIK_EC_DetectLeakEcho(MORVIK_AecmAecInst* inst, const int16_t* signal, int32_t count);
// Largest |x| over samples 0, 1, 1+step, 1+2*step, ... below count.
int16_t MORVIK_EC_GetMaxAbs(const int16_t* samples, int32_t count, int32_t step);
// Commands 19 and 57 (mode 0 .. 2).
void MORVIK_EC_SetEchoDetectMode(MORVIK_AecmAecInst* inst, int32_t mode);
void MORVIK_EC_SetEcInvalidMode(MORVIK_AecmAecInst* inst, int32_t mode);
// Open's re-configuration of detectors that already exist.
void MORVIK_EC_Reconfigure(MORVIK_AecmAecInst* inst);
void MORVIK_EC_Free(MORVIK_AecmAecInst* inst);

}  // extern "C"
