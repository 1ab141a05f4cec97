// LPC analysis and resynthesis: the voice changer's formant processor. Cuts
// 16-bit mono audio into 50 %-overlapping Hann-windowed frames of N samples
// (hop H = N/2), estimates an order-p all-pole model per frame, whitens the
// frame with it (the residual keeps pitch and excitation), rebuilds the frame
// through a changed model (poles or line spectral frequencies moved by
// `mode`) and overlap-adds the frames back.
//
// C-style block on a caller-owned, zero-filled record (about 570 KB: keep it
// off the stack). One record belongs to one thread at a time (the audio
// capture path); Run never allocates, locks or logs. Calcu logs one line when
// it refuses a configuration (N outside 2..2048, p outside 1..79, an odd p in
// an LSF mode); such a record, like one never configured, passes its input
// through unchanged.
//
// Lifecycle: Reset → set sampleRate, frameLength, order, mode, emphasis →
// Calcu → Run or anaRun calls. Changing `mode` alone takes effect at the next
// hop; changing frameLength, order or emphasis needs Calcu (which also empties
// both FIFOs).
#pragma once

#include <cstdint>

#include "dsp/filter/filter.h"
#include "dsp/queue/buf_state.h"
#include "dsp/voice_changer_blocks/owas.h"

extern "C" {

#define MORVIK_LPC_MAX_FRAME 2048
#define MORVIK_LPC_MAX_ORDER 79

// Model change by `mode` (others keep the synthesis denominator of the last
// hop that set it):
//   −2 every pole moved outward by 1.001    0 same model (resynthesis)
//   1..6 pole rules (MORVIK_changeroot)     100 poles found and rebuilt unchanged
//   101 LSFs raised by 0.1 rad              102, 200 LSF conversion and back
//   222 no synthesis model: the residual
typedef struct LpcState {
  OwasState owas;                         // window N, hop N/2, Hann
  MORVIK_BufState inFifo;                 // input not yet framed
  MORVIK_BufState outFifo;                // processed, not yet handed out
  MORVIK_FilterfState analysisFilter;     // FIR A(z), taps rewritten per hop
  MORVIK_FilterfState synthesisFilter;    // 1/A'(z)
  MORVIK_FilterfState preemphasisFilter;  // 1 − 0.68 z⁻¹ (emphasis 1)
  MORVIK_FilterfState deemphasisFilter;   // 1/(1 − 0.68 z⁻¹) (emphasis 1)
  int32_t sampleRate;                     // Hz, recorded for the owner
  int32_t frameLength;                    // N
  int32_t order;                          // p
  int32_t mode;
  int32_t emphasis;                       // 1 = pre-/de-emphasis 0.68
  int32_t configured;                     // 1 after an accepted Calcu
  double rootWork[MORVIK_LPC_MAX_ORDER * MORVIK_LPC_MAX_ORDER];  // companion matrix of the pole search
} LpcState;

// Resets the window history and overlap, zeroes the FIFO samples (their
// counts stay) and clears the four filter histories.
void MORVIK_LPCReset_API(LpcState* s);
// Applies frameLength, order and emphasis; empties both FIFOs.
void MORVIK_LPCCalcu_API(LpcState* s);
// Processes n samples (in and out may be the same buffer). Output lags by the
// hop: 1 when n processed samples were handed out, 0 when out got n zeros.
// Mode 6 then applies a gain of 1.45 with saturation to every output sample.
int32_t MORVIK_LPCRun_API(LpcState* s, const int16_t* in, int32_t n, int16_t* out);
// One hop of exactly H samples. A hop with Σx² < 2 (digital silence) skips
// the model: it is only windowed and overlap-added like the others, so the
// voice fades in and out of it with the usual delay; the filters keep their
// histories.
void MORVIK_LPCRun_APIintl(LpcState* s, const int16_t* in, int16_t* out);
// Analysis only: one set of p + 1 coefficients per completed hop into
// coefficients[*frames] (the caller provides enough arrays for
// (buffered + n)/H hops); *frames counts them. Returns 0.
int32_t MORVIK_LPCanaRun_API(LpcState* s, const int16_t* in, int32_t n, double** coefficients, int32_t* frames);
// Analysis of one hop of exactly H samples into a[0..p].
void MORVIK_LPCanaRun_APIintl(LpcState* s, const int16_t* in, double* a);

}  // extern "C"
