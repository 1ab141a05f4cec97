// Block echo canceller: a partitioned-block frequency-domain adaptive filter
// (64-sample blocks, 128-point transforms, 16 partitions = 1024 taps) with a
// proportionate partition step, a per-bin variable step driven by how well
// the filter already matches the echo path, a partial gradient constraint,
// pre-emphasis, divergence reset, a start-up mode and an output estimate held
// per bin to what an echo path can return of the far end. C API over a
// caller-owned record; Creat and Init allocate, ProcessBlock does not. One
// thread drives a record at a time; records are independent.
#pragma once

#include <cstdint>

#include "dsp/fft/dsp_fft.h"

extern "C" {

#define ULMA_AEC_N 64
#define ULMA_AEC_K 65
#define ULMA_AEC_P 16

// Spectra are split: K real parts, then K imaginary parts.
typedef struct MORVIK_ULMA_Aec {
  int32_t N, N2, P;
  int32_t block_counter;
  int32_t divergence;
  int32_t rate;
  float t_n, t_2n, t_half;
  float h;
  float near[ULMA_AEC_N];
  float far[2 * ULMA_AEC_N];
  float err_spec[2 * ULMA_AEC_K];
  float far_spec[(ULMA_AEC_P + 1) * 2 * ULMA_AEC_K];
  float W[ULMA_AEC_P * 2 * ULMA_AEC_K];
  float Px[ULMA_AEC_K], Pe[ULMA_AEC_K];
  float mu[ULMA_AEC_K];
  float A[ULMA_AEC_K], Bs[ULMA_AEC_K];
  float c, s2;
  float pw_init[ULMA_AEC_P];
  float prev_far, prev_near, deemph;
  float pre;
  float G;
  uint16_t speaker_switch_hold;
  float Qx, Qy;
  int32_t far_active;
  int32_t startup;
  int32_t far_total;
  int32_t hang;
  int32_t start_mute;
  int32_t reset_request;
  ne10_fft_r2c_plan_float32_t* fft;
  int32_t level;
  // Set by the owner while the far end it hands in is aligned to a found
  // (coarse or settled) echo delay; 0 while the filter sits at delay 0.
  int32_t placed;
  int32_t placed_blocks;  // blocks processed since then (counts up to a cap)
  // Set by the owner when it moved the filter to a new echo delay mid-call
  // (placed_blocks back to 0): the quicker start step applies again.
  int32_t replaced;
  // Set by the owner when the first placement was found under a talking
  // near end: the quicker start step then holds longer.
  int32_t under_talker;
  // Copies of the taps taken now and then while the filter follows the echo
  // path (the newer first): a path that moved is best met with the taps from
  // before the move, not with those the filter misadapted meanwhile.
  float W_kept[2][ULMA_AEC_P * 2 * ULMA_AEC_K];
  int32_t kept;  // copies held (0 .. 2)
} MORVIK_ULMA_Aec;

int32_t MORVIK_ULMA_Aec_Creat(MORVIK_ULMA_Aec** out);
// N at most 64, P at most 16, 2N must be 128; −1 otherwise.
int32_t MORVIK_ULMA_Aec_Init(MORVIK_ULMA_Aec* aec, int32_t N, int32_t P, int32_t rate);
int32_t MORVIK_ULMA_Aec_Free(MORVIK_ULMA_Aec* aec);
// One block: N capture and N delay-aligned far-end samples in, N cancelled
// samples out.
void MORVIK_ULMA_Aec_ProcessBlock(MORVIK_ULMA_Aec* aec, const int16_t* near, const int16_t* far, int16_t* out);
void MORVIK_ULMA_aec_reset(MORVIK_ULMA_Aec* aec);
void MORVIK_Aec_Set_SpeakerSwitch(MORVIK_ULMA_Aec* aec);
void MORVIK_Aec_set_reset_flag(MORVIK_ULMA_Aec* aec);
// The canceller restarts as at a call's open: the next placement is a first
// one, with the start step's window (and what the owner gates on it) again.
void MORVIK_Aec_RearmStart(MORVIK_ULMA_Aec* aec);
// The far end it is handed moves `blocks` blocks later (earlier when
// negative): the filter keeps what it learnt of the echo path at the lags the
// new span still covers (its partitions move by as many blocks) instead of
// starting over; a move of the whole span or more resets it.
void MORVIK_ULMA_Aec_Realign(MORVIK_ULMA_Aec* aec, int32_t blocks);

// The echo path's bulk delay moved while the room stayed: the far end it is
// handed moves to a new alignment and the filter keeps its taps relative to
// it (the path's shape is the same at the new delay). `blocks` are the P + 2
// far blocks just before the next one handed in at the new alignment,
// oldest first; other counts are ignored. `taps`: 0 the taps as they stand,
// 1 / 2 the newer / older kept copy.
void MORVIK_ULMA_Aec_Repoint(MORVIK_ULMA_Aec* aec, const int16_t* const* blocks, int32_t count, int32_t taps);
// Takes a copy of the taps as they stand (the older copy is dropped).
void MORVIK_ULMA_Aec_KeepTaps(MORVIK_ULMA_Aec* aec);

#define ULMA_AEC_TRIAL_BLOCKS 16
// What the filter's taps (`taps` as for Repoint) would leave of `count` capture
// blocks (at most ULMA_AEC_TRIAL_BLOCKS) paired with a far end at some
// alignment: `far` holds P + 1 + count blocks, oldest first, the last `count`
// of them paired with near[1 .. count]; near[0] (like far[0]) only warms the
// pre-emphasis up. The residual's energy over the capture's (pre-emphasised),
// or -1 when nothing can be measured.
float MORVIK_ULMA_Aec_Trial(MORVIK_ULMA_Aec* aec, const int16_t* const* far, const int16_t* const* near,
                            int32_t count, int32_t taps);

// 128-point real DFT in place, layout a[0] = Re X0, a[1] = Re X64,
// a[2k] = Re Xk, a[2k + 1] = −Im Xk. Inverse after forward gives 64 × input.
void MORVIK_ulma_aec_rdft_init(void);
void MORVIK_ulma_aec_rdft_forward_128(float* a);
void MORVIK_ulma_aec_rdft_inverse_128(float* a);
int32_t MORVIK_aec_fft_init(int32_t n);
// out = forward(in / 128); −1 (out untouched) unless n is 128.
int32_t MORVIK_aec_fft(const float* in, float* out, int32_t n);
// out = inverse(2 × in); aec_ifft(aec_fft(x)) = x. −1 unless n is 128.
int32_t MORVIK_aec_ifft(const float* in, float* out, int32_t n);

}  // extern "C"
