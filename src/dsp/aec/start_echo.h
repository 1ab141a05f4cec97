// A coarse echo reference for the call's first moments: the far end at the
// echo delay the coarse detector found, scaled by how loud its echo comes
// back. A filter placed at that delay needs a few hundred milliseconds of
// far-end talk to learn the echo path, and until then its echo estimate lies
// far under the echo it lets through; the residual-echo stage, handed this
// reference instead, takes the echo down from the placement on.
//
// Caller-owned record, reset before use; Process runs once per 10 or 20 ms
// call at the echo path's rate and never allocates. One thread per record.
#pragma once

#include <cstdint>

extern "C" {

// Far-end samples kept: the longest lead the reference reaches back plus a
// call of the largest size (20 ms at 16 kHz).
#define MORVIK_START_ECHO_LINE (16 * 64 + 320)

typedef struct MORVIK_StartEcho {
  int16_t line[MORVIK_START_ECHO_LINE];  // the aligned far end, newest last
  float gain2;                           // echo power over far power; < 0 until measured
} MORVIK_StartEcho;

void MORVIK_StartEcho_Reset(MORVIK_StartEcho* s);
// One call: `count` samples (at most 320) of the far end as aligned to the
// filter and of the capture (same rate), the echo's lag behind the aligned
// far end in 64-sample blocks (0 .. 16; negative while no delay is found:
// the far end is only kept). Writes `count` samples of the reference;
// returns 1 when it holds an estimate (the far end was heard at that lag),
// else 0 (the reference is silence).
int32_t MORVIK_StartEcho_Process(MORVIK_StartEcho* s, const int16_t* alignedFar, const int16_t* capture,
                                 int32_t count, int32_t leadBlocks, int16_t* reference);

}  // extern "C"
