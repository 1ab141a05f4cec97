// Fixed-point 16-bit mono sample-rate converter core (8 .. 192 kHz), integer
// only and allocation-free: a caller-owned state record configured by init,
// then run block by block. One record per thread; the tables are shared
// read-only. The voice-pipeline resampler (ulma_resample.h) wraps it, and any
// other name family of the same converter is a thin entry point over these
// functions and this record.
#pragma once

#include <cstdint>

extern "C" {

#define MORVIK_ICM_RESAMPLER_MAGIC 123456789
#define MORVIK_ICM_RESAMPLER_MAX_BATCH 480  // input samples per inner batch
#define MORVIK_ICM_RESAMPLER_ORDER_FIR 12   // history of the down-sampling FIR
#define MORVIK_ICM_RESAMPLER_ORDER_IIR_FIR 6

struct MORVIK_icm_resampler_state;

// Resample-function form: (state, out, in, inLen).
typedef void (*MORVIK_icm_resampler_fn)(MORVIK_icm_resampler_state* state, int16_t* out, const int16_t* in,
                                        int32_t in_len);
// Stage form: (state words, out, in, len).
typedef void (*MORVIK_icm_resampler_stage_fn)(int32_t* state, int16_t* out, const int16_t* in, int32_t len);

// Fields in order; zero-filled by init.
typedef struct MORVIK_icm_resampler_state {
  int32_t input_rate;   // Hz as given to init
  int32_t output_rate;  // Hz as given to init
  int32_t iir_state[6];
  int32_t fir_state[16];  // 12 Q8 words (down FIR) or 6 int16 samples (interpolator)
  int32_t down2_state[2];
  MORVIK_icm_resampler_fn resample_function;
  MORVIK_icm_resampler_stage_fn up2_function;
  int32_t batch_size;     // input samples per inner batch
  int32_t inv_ratio_q16;  // input step per output sample, rounded up
  int32_t fir_fracs;      // phases of the down FIR (1, 2 or 3)
  int32_t input2x;        // core input doubled (interpolator) or halved (down FIR) first
  const int16_t* coefs;   // down-FIR or ARMA4 table
  int32_t pre_down_state[2];
  int32_t post_up_state[2];
  MORVIK_icm_resampler_stage_fn pre_down_function;
  MORVIK_icm_resampler_stage_fn post_up_function;
  int32_t batch_size_prepost;  // input samples per outer batch (10 ms)
  int32_t ratio_q16;           // output per input, rounded up
  int32_t pre_downsamplers;    // 0, 1 (÷2) or 2 (÷4)
  int32_t post_upsamplers;     // 0, 1 (×2) or 2 (×4)
  int32_t magic;               // MORVIK_ICM_RESAMPLER_MAGIC once configured
} MORVIK_icm_resampler_state;

// Zeroes the record and configures it for the two rates. Returns 0, or -1
// (record left zeroed) when a rate lies outside 8,000 .. 192,000 Hz.
int32_t MORVIK_icm_resampler_init(MORVIK_icm_resampler_state* state, int32_t input_rate, int32_t output_rate);
// Zeroes the filter memories, keeps the configuration. Returns 0.
int32_t MORVIK_icm_resampler_clear(MORVIK_icm_resampler_state* state);
// Converts in_len samples, cut into inner batches of batch_size samples
// (10 ms outer batches when a pre/post stage runs). Each batch is a whole
// number of rate cycles and gives exactly batch × out / in samples; the last,
// partial batch gives the ceiling of its share (the floor when a pre/post
// stage runs), so out must hold ceil(in_len × out / in). Where a rate cycle
// is longer than 480 samples (44,101 -> 48,000 Hz) the batches are not whole
// cycles and each gives the ceiling of its share: out must then hold one
// more sample per batch. The interpolation phase restarts at every call: a
// stream must come in whole batches to stay continuous; icm_stream.h feeds
// blocks of any size. Returns 0, or -1 (nothing written) on an unconfigured
// record.
int32_t MORVIK_icm_resampler(MORVIK_icm_resampler_state* state, int16_t* out, const int16_t* in, int32_t in_len);

// Stages (state words owned by the record, kept across calls).
void MORVIK_icm_resampler_down2(int32_t* s, int16_t* out, const int16_t* in, int32_t len);
void MORVIK_icm_resampler_private_down4(int32_t* s, int16_t* out, const int16_t* in, int32_t len);
void MORVIK_icm_resampler_up2(int32_t* s, int16_t* out, const int16_t* in, int32_t len);
void MORVIK_icm_resampler_private_up4(int32_t* s, int16_t* out, const int16_t* in, int32_t len);
void MORVIK_icm_resampler_private_up2_HQ(int32_t* s, int16_t* out, const int16_t* in, int32_t len);
// len int16 → len int32 in Q8; coefficients in Q14.
void MORVIK_icm_resampler_private_AR2(int32_t* s, int32_t* out_q8, const int16_t* in, const int16_t* a_q14,
                                      int32_t len);
void MORVIK_icm_resampler_private_ARMA4(int32_t* s, int16_t* out, const int16_t* in, const int16_t* coef,
                                        int32_t len);

// Resample functions.
void MORVIK_icm_resampler_private_up2_HQ_wrapper(MORVIK_icm_resampler_state* state, int16_t* out,
                                                 const int16_t* in, int32_t len);
void MORVIK_icm_resampler_private_copy(MORVIK_icm_resampler_state* state, int16_t* out, const int16_t* in,
                                       int32_t len);
void MORVIK_icm_resampler_private_down_FIR(MORVIK_icm_resampler_state* state, int16_t* out, const int16_t* in,
                                           int32_t len);
void MORVIK_icm_resampler_private_IIR_FIR(MORVIK_icm_resampler_state* state, int16_t* out, const int16_t* in,
                                          int32_t len);

// Stand-alone low-quality decimators; no configuration selects them. State:
// 2 AR2 words then the FIR history (4 words for 2/3, 6 for 1/3).
#define MORVIK_ICM_RESAMPLER_DOWN2_3_STATE 6
#define MORVIK_ICM_RESAMPLER_DOWN3_STATE 8
void MORVIK_icm_resampler_down2_3(int32_t* s, int16_t* out, const int16_t* in, int32_t len);
void MORVIK_icm_resampler_down3(int32_t* s, int16_t* out, const int16_t* in, int32_t len);

// Tables (Q14 unless noted).
extern const int16_t MORVIK_icm_resampler_down2_0;
extern const int16_t MORVIK_icm_resampler_down2_1;
extern const int16_t MORVIK_icm_resampler_up2_lq_0;
extern const int16_t MORVIK_icm_resampler_up2_lq_1;
extern const int16_t MORVIK_icm_resampler_up2_hq_0[2];
extern const int16_t MORVIK_icm_resampler_up2_hq_1[2];
extern const int16_t MORVIK_icm_resampler_up2_hq_notch[4];
extern const int16_t MORVIK_Icm_Resampler_3_4_COEFS[20];
extern const int16_t MORVIK_Icm_Resampler_2_3_COEFS[14];
extern const int16_t MORVIK_Icm_Resampler_1_2_COEFS[8];
extern const int16_t MORVIK_Icm_Resampler_3_8_COEFS[20];
extern const int16_t MORVIK_Icm_Resampler_1_3_COEFS[8];
extern const int16_t MORVIK_Icm_Resampler_2_3_COEFS_LQ[6];
extern const int16_t MORVIK_Icm_Resampler_1_3_COEFS_LQ[5];
extern const int16_t MORVIK_Icm_Resampler_320_441_ARMA4_COEFS[7];
extern const int16_t MORVIK_Icm_Resampler_240_441_ARMA4_COEFS[7];
extern const int16_t MORVIK_Icm_Resampler_160_441_ARMA4_COEFS[7];
extern const int16_t MORVIK_Icm_Resampler_120_441_ARMA4_COEFS[7];
extern const int16_t MORVIK_Icm_Resampler_80_441_ARMA4_COEFS[7];
// 144 fractional phases of a 6-tap interpolator in Q15 (generated).
extern const int16_t MORVIK_Icm_resampler_frac_FIR_144[144][3];

}  // extern "C"
