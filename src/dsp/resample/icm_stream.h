// Streaming front end of the fixed-point resampler core (icm_resampler.h)
// for callers whose blocks are not whole core batches (512 or 1024 samples
// at 44.1 kHz, 481 at 48 kHz ...). The core restarts its interpolation phase
// at every call and writes ceil(n × out / in) samples for a partial batch, so
// such blocks fed straight to it distort the signal and drift in length.
// This layer feeds the core only whole batches (each a whole number of rate
// cycles), carries the leftover input to the next call and hands out exactly
// the count the caller asks for from a small output FIFO. Blocks that are
// whole batches pass without delay; the first block that is not gives the
// stream a lead of one batch of silence (10 ms for most rates), once.
// Caller-owned record next to the core record; one thread at a time; no
// allocation, no locks.
#pragma once

#include <cstdint>

#include "dsp/resample/icm_resampler.h"

extern "C" {

#define MORVIK_ICM_STREAM_MAX_BATCH 1920  // input samples: 10 ms at 192 kHz
#define MORVIK_ICM_STREAM_FIFO 4096       // output samples: lead + one batch

typedef struct MORVIK_icm_stream {
  int32_t batch_in;   // input samples per whole batch
  int32_t batch_out;  // output samples the core writes for one batch
  int32_t in_fill;    // input samples waiting for a whole batch
  int32_t out_fill;   // converted samples not yet handed out
  int32_t primed;     // 1 once the lead was given
  int16_t in_carry[MORVIK_ICM_STREAM_MAX_BATCH];
  int16_t fifo[MORVIK_ICM_STREAM_FIFO];
} MORVIK_icm_stream;

// Sizes the stream for a configured core record and empties it. Returns 0,
// or -1 when the core is not configured, needs no stream (equal rates and
// the exact 2x up-sampler take any block as it is) or its rates have no
// whole batch that fits: the caller then feeds the core itself.
int32_t MORVIK_icm_stream_init(MORVIK_icm_stream* stream, const MORVIK_icm_resampler_state* core);
// Drops the carried input and output (after a core clear).
void MORVIK_icm_stream_reset(MORVIK_icm_stream* stream);
// Converts n input samples and writes exactly out_len samples to out. A
// stream whose out_len follows floor(total input × out / in) never runs
// short; should a caller ask for more than was converted, the rest is
// zeros. Returns out_len, or -1 (nothing written) on a bad record.
int32_t MORVIK_icm_stream_run(MORVIK_icm_stream* stream, MORVIK_icm_resampler_state* core, const int16_t* in,
                              int32_t n, int16_t* out, int32_t out_len);

// FIFO steps, shared with producers other than the core (the speexdsp path
// of the voice-pipeline resampler).
// Room for `count` more samples at the FIFO's end, dropping the oldest when
// a caller keeps asking for less than it feeds; returns where to write.
int16_t* MORVIK_icm_stream_fifo_reserve(MORVIK_icm_stream* stream, int32_t count);
// Puts `count` zeros in front of what waits in the FIFO (the lead).
void MORVIK_icm_stream_fifo_lead(MORVIK_icm_stream* stream, int32_t count);
// Moves up to `count` samples from the FIFO to out; returns how many.
int32_t MORVIK_icm_stream_fifo_take(MORVIK_icm_stream* stream, int16_t* out, int32_t count);

}  // extern "C"
