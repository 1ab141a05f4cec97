// The VoIP engine: the top of the voice pipeline. One opaque handle turns
// 20 ms blocks of captured 16-bit mono speech into echo-cancelled,
// noise-suppressed, gain-controlled speech, given the played (far-end) blocks
// as echo reference. Per captured block: conversion to 32 kHz for input rates
// of 22050 Hz and above 32000 Hz, the DC high-pass, level meters, background
// noise, the echo canceller with its noise suppressor, the 16 kHz howling and
// microphone-off stages, two speech-level meters, the AGC and the voice
// decision with its onset fade-in, then conversion back.
//
// Threading: plain code on caller-owned state, no locks and no threads. One
// handle is driven by one thread at a time; capture, render, control and
// reset calls of one engine must not overlap. Open allocates every buffer,
// converter and stage; capture and render never allocate (the neural models
// are opened by commands 32 and 69, off the per-block path).
//
// Results: the control entry returns 0, or -1 for a null engine or argument
// and for an id it has no case for (see ulma_voip_ctrl.cc for the table).
#pragma once

#include <cstdint>

#include "dsp/base/adsp_log.h"

extern "C" {

typedef struct MORVIK_ulma_voip MORVIK_ulma_voip;

// A new engine for `sample_rate` (8000 .. 96000 Hz; the echo canceller
// decides which rates work) and `channels` (the pipeline processes mono; the
// default processor passes 1). Null on failure ("error_ulma_voip_open").
MORVIK_ulma_voip* MORVIK_ulma_voip_open(int32_t sample_rate, int32_t channels);
// Closes every stage and frees the engine; null is ignored.
void MORVIK_ulma_voip_close(MORVIK_ulma_voip* engine);

// Processes one captured 20 ms block in place at the input rate. `count`
// must be the 20 ms sample count of the input rate (rate / 50); any other
// count returns -1 and leaves the block unchanged. -1 also for a null engine
// or samples, or a missing echo canceller or noise estimator; else the voice
// flag (0 or 1).
int32_t MORVIK_ulma_voip_process_capture(MORVIK_ulma_voip* engine, int16_t* samples, int16_t count);
// Takes one played 20 ms block (same count rule) as the echo reference; the
// block is not changed. Does nothing on a bad count or missing engine.
void MORVIK_ulma_voip_process_render(MORVIK_ulma_voip* engine, const int16_t* samples, int16_t count);

// Control entry: sets or queries one value by command id.
int32_t MORVIK_ulma_voip_ctrl(MORVIK_ulma_voip* engine, int32_t id, void* argument);

// Resets the echo canceller.
void MORVIK_ulma_voip_aec_reset(MORVIK_ulma_voip* engine);
// Resets the AGC and the voice-decision gain stage.
void MORVIK_ulma_voip_agc_reset(MORVIK_ulma_voip* engine);

// The second-order DC high-pass H(z) = a (1 - z^-1)^2 / (1 - 2a z^-1 + b z^-2)
// with a = 0.9 / 0.982 / 0.992 at 8 / 16 / 32 kHz (other rates keep the
// previous a) and b = a^2 + 0.7 (1 - a)^2. Init clears the states of
// `channels` channels (at most 10); run filters `count` samples in place with
// the first channel's state.
void MORVIK_ulma_voip_dc_remove_init(MORVIK_ulma_voip* engine, int32_t channels);
void MORVIK_ulma_voip_dc_remove_run(MORVIK_ulma_voip* engine, int16_t* samples, int32_t count);

// The parameter callback handed to the AGC (context: the engine). -1 for a
// null context, else 0.
int32_t MORVIK_agc_param_cb(void* context, int32_t* agc_mode, int32_t* ns_mode, float* capture_level,
                            float* render_level, float* noise_level, int32_t* start_values, int16_t** buffer_8k,
                            int16_t** echo_out_8k, float* speech_gain);

// "3.0.0.0.@AudioDSP@local".
const char* MORVIK_ulma_get_version(void);

}  // extern "C"
