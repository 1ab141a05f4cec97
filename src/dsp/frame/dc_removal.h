// DC removal on a caller-owned record: subtracts a slowly tracked mean from
// each channel of a 16-bit block. One thread per record; no allocation.
// Reset, set channels and sample rate, Calcu, then run per block.
#pragma once

#include <cstdint>

extern "C" {

typedef struct MORVIK_DCCState {
  float mean1;           // channel 1
  float mean2;           // channel 2
  int32_t frame_length;  // samples in 20 ms (set by Calcu, not read by Run)
  int32_t channels;      // 1 or 2, set by the caller
  int32_t sample_rate;   // Hz, set by the caller
} MORVIK_DCCState;

// Both means = 0.
void MORVIK_DCCReset_API(MORVIK_DCCState* state);
// frame length = trunc(sample rate × 0.02).
void MORVIK_DCCCalcu_API(MORVIK_DCCState* state);
// mean = 0.15 × block mean + 0.85 × mean per channel; out = in − mean,
// saturated to 16 bits. n counts all interleaved samples; out may be in. Other
// channel counts and empty blocks leave out and the means untouched.
void MORVIK_DCCRun_API(MORVIK_DCCState* state, const int16_t* in, int32_t n, int16_t* out);

}  // extern "C"
