// LPC analysis and resynthesis: the voice changer's formant processor. Cuts
// 16-bit mono audio into 50 %-overlapping frames of N samples (hop H = N/2),
// estimates an order-p all-pole model from each Hann-windowed frame, whitens
// the frame's samples with it (the residual keeps pitch and excitation),
// rebuilds them through a changed model (poles or line spectral frequencies
// moved by `mode`), and only then windows the frame and overlap-adds it.
//
// The filters run over the continuous signal: each frame starts from the
// filter histories the previous frame left at its midpoint (the start of this
// frame), so no filter restarts inside the audio and the window cross-fades
// one model into the next. A hop below the silence gate is framed the same
// way through the identity model, so entering and leaving the gate
// cross-fades too and keeps the delay.
//
// C-style block on a caller-owned, zero-filled record (about 40 KB). One record belongs to one thread at a time (the audio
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
  OwasState owas;                                     // window N, hop N/2, Hann
  MORVIK_BufState inFifo;                             // input not yet framed
  MORVIK_BufState outFifo;                            // processed, not yet handed out
  double analysisModel[MORVIK_LPC_MAX_ORDER + 1];     // A(z) of the last hop
  double synthesisModel[MORVIK_LPC_MAX_ORDER + 1];    // A'(z): 1/A'(z) rebuilds (a'[0] taken as 1)
  // Histories of the continuous signal at the start of the next frame, the
  // newest last: the raw input (pre-emphasis), the emphasised input (A(z)),
  // the rebuilt signal (1/A'(z)) and the output (de-emphasis).
  double rawHistory;
  double emphasisedHistory[MORVIK_LPC_MAX_ORDER];
  double rebuiltHistory[MORVIK_LPC_MAX_ORDER];
  double outputHistory;
  int32_t appliedOrder;                               // p as Calcu applied it
  int32_t sampleRate;                                 // Hz, recorded for the owner
  int32_t frameLength;                    // N
  int32_t order;                          // p
  int32_t mode;
  int32_t emphasis;                       // 1 = pre-/de-emphasis 0.68
  int32_t configured;                     // 1 after an accepted Calcu
  double rootWork[MORVIK_LPC_MAX_ORDER * MORVIK_LPC_MAX_ORDER];  // companion matrix of the pole search
} LpcState;

// Resets the window history and overlap, zeroes the FIFO samples (their
// counts stay) and clears the filter histories.
void MORVIK_LPCReset_API(LpcState* s);
// Applies frameLength, order and emphasis; empties both FIFOs.
void MORVIK_LPCCalcu_API(LpcState* s);
// Processes n samples (in and out may be the same buffer). Output lags by the
// hop: 1 when n processed samples were handed out, 0 when out got n zeros.
// Mode 6 then applies a gain of 1.45 with saturation to every output sample.
int32_t MORVIK_LPCRun_API(LpcState* s, const int16_t* in, int32_t n, int16_t* out);
// One hop of exactly H samples. A hop with Σx² < 2 runs through the identity
// model (the last model stays for the next hop).
void MORVIK_LPCRun_APIintl(LpcState* s, const int16_t* in, int16_t* out);
// Analysis only: one set of p + 1 coefficients per completed hop into
// coefficients[*frames] (the caller provides enough arrays for
// (buffered + n)/H hops); *frames counts them. Returns 0.
int32_t MORVIK_LPCanaRun_API(LpcState* s, const int16_t* in, int32_t n, double** coefficients, int32_t* frames);
// Analysis of one hop of exactly H samples into a[0..p].
void MORVIK_LPCanaRun_APIintl(LpcState* s, const int16_t* in, double* a);

}  // extern "C"
