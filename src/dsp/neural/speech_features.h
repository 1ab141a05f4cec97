// Speech frame features of the recurrent suppressors: triangular band
// energies and correlations, a DCT cepstrum with deltas, a pitch period on a
// 2x-decimated signal with the doubling check, the pitch filter, band-gain
// interpolation and frame synthesis. Plain functions over caller memory; one
// thread per state; nothing allocates. Spectra are packed N/2 + 1 complex bins.
#pragma once

#include <cstdint>

#include "dsp/fft/dsp_fft.h"

extern "C" {

// Band layouts (edges in FFT bins).
#define MORVIK_EBAND5MS_COUNT 29
#define MORVIK_EBAND5MS_16K_COUNT 56
#define MORVIK_EBAND5MS_32K_IOS_COUNT 48
#define MORVIK_EBAND5MS_GRU_COUNT 24
extern const int16_t eband5ms[MORVIK_EBAND5MS_COUNT];
extern const int16_t eband5ms_16k[MORVIK_EBAND5MS_16K_COUNT];
extern const int16_t eband5ms_32k_ios[MORVIK_EBAND5MS_32K_IOS_COUNT];
extern const int16_t eband5ms_gru_micoff[MORVIK_EBAND5MS_GRU_COUNT];
extern const int16_t eband5ms_gru_howling[MORVIK_EBAND5MS_GRU_COUNT];

#define MORVIK_NB_DELTA_CEPS 6
#define MORVIK_CEPS_MEM 8
#define MORVIK_MAX_BANDS 56

// Scratch of one pitch analysis, sized for the largest user (32 kHz).
typedef struct MORVIK_pitch_scratch {
  float y4[258];
  float x4[160];
  float xcorr[196];
  float yy[257];
} MORVIK_pitch_scratch;

typedef struct MORVIK_ulma_common_tables {
  int32_t init;
  float window[1024];
  float dct_table[MORVIK_EBAND5MS_COUNT * MORVIK_EBAND5MS_COUNT];
} MORVIK_ulma_common_tables;

// State of the 32 kHz extractor (frames of 640, FFT 1024, 29 bands), zeroed
// at creation by its owner.
typedef struct MORVIK_ulma_denoise_state {
  float analysis_mem[384];
  float synthesis_mem[384];
  float cepstral_mem[MORVIK_CEPS_MEM][MORVIK_EBAND5MS_COUNT];
  int32_t memid;
  float pitch_buf[1152];
  float last_gain;
  int32_t last_period;
  MORVIK_ulma_common_tables common;
  float pitch_lp[576];
  float frame[1024];
  float scratch_bins[513];
  float scratch_bands[MORVIK_EBAND5MS_COUNT];
  MORVIK_pitch_scratch pitch;
} MORVIK_ulma_denoise_state;

// ---- 32 kHz family ----
// X, P: 513 packed bins each (1026 floats). Returns 0.
int32_t MORVIK_ulma_compute_frame_features(MORVIK_ulma_denoise_state* st, float* X, float* P,
                                           ne10_fft_r2c_plan_float32_t* plan_x,
                                           ne10_fft_r2c_plan_float32_t* plan_p, float* Ex,
                                           float* Ep, float* Exp, float* features,
                                           const float* in);
// Mixes the pitch-delayed spectrum into X by the band gains g (29) and
// renormalises to Ex. Uses X's memory only; scratch of 513 + 29 floats inside.
void MORVIK_ulma_pitch_filter(float* X, const float* P, const float* Ex, const float* Ep,
                              const float* Exp, const float* g);
void MORVIK_bandGain_stftGain(float* gains, const float* band_gains);
// Y (513 bins) is scaled in place; writes 640 samples.
void MORVIK_ulma_frame_synthesis(MORVIK_ulma_denoise_state* st, int16_t* out,
                                 ne10_fft_r2c_plan_float32_t* plan, float* Y);
void MORVIK_ulma_compute_window(int32_t overlap, int32_t n, float* window);
void MORVIK_ulma_apply_window(float* x, const float* ignored, int32_t n,
                              MORVIK_ulma_common_tables* common);
void ulma_dct(float* out, const float* in, MORVIK_ulma_common_tables* common);
void MORVIK_ulma_band_energy(float* out, const float* X);
void MORVIK_ulma_band_corr(float* out, const float* X, const float* P);
// x: `channels` pointers to `len` samples; x_lp gets len/2 values.
void MORVIK_ulma_pitch_downsample(const float* const* x, float* x_lp, int32_t len,
                                  int32_t channels, float* scratch);
void MORVIK_ulma_pitch_search(const float* x_lp, const float* y, int32_t len, int32_t max_pitch,
                              int32_t* pitch, MORVIK_pitch_scratch* scratch);
float MORVIK_ulma_remove_doubling(const float* x, int32_t max_period, int32_t min_period,
                                  int32_t n, int32_t* period, int32_t prev_period,
                                  MORVIK_pitch_scratch* scratch, float prev_gain);
void MORVIK_ulma_celt_autocorr(const float* x, float* ac, const float* window, int32_t overlap,
                               int32_t lag, int32_t n, float* scratch);
void MORVIK_ulma_celt_lpc(float* lpc, const float* ac, int32_t order);
void MORVIK_celt_pitch_xcorr_rnnoise(const float* x, const float* y, float* xcorr, int32_t len,
                                     int32_t max_pitch);
void MORVIK_ulma_xcorr_kernel(const float* x, const float* y, float sum[4], int32_t len);
float MORVIK_ulma_celt_inner_prod(const float* x, const float* y, int32_t n);
void MORVIK_ulma_dual_inner_prod(const float* x, const float* y1, const float* y2, int32_t n,
                                 float* xy1, float* xy2);

// ---- GRU family (sizes and band layout from the caller) ----
void MORVIK_xcorr_kernel_gru32k(const float* x, const float* y, float sum[4], int32_t len);
float MORVIK_celt_inner_prod_gru32k(const float* x, const float* y, int32_t n);
void MORVIK_dual_inner_prod_gru32k(const float* x, const float* y1, const float* y2, int32_t n,
                                   float* xy1, float* xy2);
void MORVIK_celt_pitch_xcorr_gru32k(const float* x, const float* y, float* xcorr, int32_t len,
                                    int32_t max_pitch);
void MORVIK_celt_lpc_gru32k(float* lpc, const float* ac, int32_t order);
// out[0..B) cleared first; with X = P gives the band energies.
void MORVIK_ulma_gru32k_band_corr(const int16_t* table, const float* X, const float* P, float* out,
                                  int32_t bands);
void MORVIK_celt_autocorr_gru32k(const float* x, float* ac, const float* ignored1,
                                 int32_t ignored2, int32_t lag, int32_t n);
void MORVIK_ulma_gru32k_pitch_downsample(const float* x, float* x_lp, int32_t len);
void MORVIK_find_best_pitch_gru32k(const float* xcorr, const float* y, int32_t len,
                                   int32_t max_pitch, int32_t* best_pitch);
void MORVIK_celt_fir5_gru32k(const float* x, const float* num, float* y, int32_t n, float* mem);

// Shared steps of every extractor.
// gains[0..bins) = triangular interpolation of band_gains over `table`.
void MORVIK_ulma_interp_band_gain(const int16_t* table, int32_t bands, int32_t bins, float* gains,
                                  const float* band_gains);
// dct_table (B × B) by the DCT rule.
void MORVIK_ulma_build_dct(float* dct_table, int32_t bands);
// out[i] = sqrt(2/B) Σ_j in[j] dct[j][i].
void MORVIK_ulma_dct_n(const float* dct_table, int32_t bands, float* out, const float* in);
// Pitch filter on any layout; scratch holds bins + bands floats.
void MORVIK_ulma_pitch_filter_n(const int16_t* table, int32_t bands, int32_t bins, float* X,
                                const float* P, const float* Ex, const float* Ep,
                                const float* Exp, const float* g, float* scratch);
// Cepstrum, deltas, ring update and spectral variability into features (the
// pitch entries B+12..B+18 are the caller's). ring is 8 × B, idx its write index.
void MORVIK_ulma_cepstral_features(const float* dct_table, int32_t bands, const float* Ex,
                                   float* ring, int32_t* idx, float* log_bands, float* features);
// Pitch entries of the features: DCT of Exp (six values, −1.3 and −0.9 on the
// first two) into B+12.., 0.01 (T − 300) into B+18.
void MORVIK_ulma_pitch_features(const float* dct_table, int32_t bands, const float* Exp,
                                int32_t period, float* band_scratch, float* features);

}  // extern "C"
