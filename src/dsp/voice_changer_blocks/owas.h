// Overlap-window analysis and synthesis: cuts a 16-bit stream into windowed
// frames of W samples advancing by H (analysis) and overlap-adds processed
// frames of W = 2H values back into a 16-bit stream (synthesis).
//
// C-style block on a caller-owned record; one record belongs to one thread at
// a time. Nothing here allocates, locks or logs per call. Calls whose
// settings are out of range (W > 2048, H < 1, H > W, W − H > 2047) are
// refused and write nothing.
#pragma once

#include <cstdint>

extern "C" {

#define MORVIK_OWAS_MAX_FRAME 2048

// 24,588 bytes. The caller sets frameLength, hop and windowType.
typedef struct OwasState {
  int16_t analysisHistory[MORVIK_OWAS_MAX_FRAME - 1];  // the last W − H input samples
  float synthesisOverlap[MORVIK_OWAS_MAX_FRAME - 1];   // second half of the last frame, H values
  float window[MORVIK_OWAS_MAX_FRAME];                 // analysis window, W values
  int32_t frameLength;                                 // W, at most 2048
  int32_t hop;                                         // H, 1 ≤ H ≤ W
  int32_t windowType;                                  // 0 Hann, 1 Hamming, 2 triangular
} OwasState;

// Zeroes the analysis history and the synthesis overlap.
void MORVIK_OWASReset_API(OwasState* s);
// Fills window[0..W−1] from frameLength and windowType; another type leaves it.
void MORVIK_OWASCalcu_API(OwasState* s);
// Appends H new samples and writes the windowed frame of the last W samples.
void MORVIK_OWASAnalysisRun_API(OwasState* s, const int16_t* in, float* out);
// Adds frame[0..H−1] to the stored overlap, writes them saturated to 16 bits
// (truncated toward zero), keeps frame[H..2H−1] as the next overlap.
void MORVIK_OWASSynthesisRun_API(OwasState* s, const float* frame, int16_t* out);

}  // extern "C"
