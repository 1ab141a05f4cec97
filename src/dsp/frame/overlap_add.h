// Overlap-add framing with a square-root raised-cosine window: each analysis
// call shifts in one hop and returns a windowed frame; each synthesis call
// overlap-adds one processed frame and returns one hop. Output lags input by
// N − H samples. Open allocates; analysis and synthesis never do. One stream
// per state, on its caller's thread; the caller closes what it opened.
#pragma once

#include <cstdint>

extern "C" {

typedef struct MORVIK_OverlapState {
  int32_t frame_length;  // N
  int32_t hop_length;    // H, N / 2 ≤ H ≤ N for a continuous window
  float* window;         // N
  float* analysis;       // N, the last N input samples, oldest first
  float* synthesis;      // N, the overlap-add accumulator
} MORVIK_OverlapState;

// Zeroed state with its window; null when N or H is not positive, H exceeds
// N, or memory runs out. The two open forms are the same.
MORVIK_OverlapState* MORVIK_OverlapOpen(int32_t frame_length, int32_t hop_length);
MORVIK_OverlapState* MORVIK_ulma_overlap_open(int32_t frame_length, int32_t hop_length);
// Null allowed.
void MORVIK_OverlapClose(MORVIK_OverlapState* state);
void MORVIK_ulma_overlap_close(MORVIK_OverlapState* state);

// Normalising family: 16-bit input scaled by 2^-15; synthesis output ×32768
// (double), rounded half away from zero, clamped to 16 bits.
void MORVIK_OverlapAnalysis(MORVIK_OverlapState* state, const int16_t* in, float* frame);
void MORVIK_OverlapSynthesis(MORVIK_OverlapState* state, const float* frame, int16_t* out);

// Unscaled family.
void MORVIK_ulma_overlap_analysis(MORVIK_OverlapState* state, const float* in, float* frame);
void MORVIK_ulma_overlap_analysis_short(MORVIK_OverlapState* state, const int16_t* in, float* frame);
void MORVIK_ulma_overlap_synthesis(MORVIK_OverlapState* state, const float* frame, float* out);
// Accumulator rounded half away from zero in single precision, clamped.
void MORVIK_ulma_overlap_synthesis_short(MORVIK_OverlapState* state, const float* frame, int16_t* out);

}  // extern "C"
