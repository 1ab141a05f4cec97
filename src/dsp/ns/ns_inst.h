// The record behind a classic noise suppressor handle. Shared by the
// suppressor's own files and by the residual-echo and comfort-noise helpers
// of the block echo canceller; callers outside the library use the opaque
// handle of ns_interface.h. One thread drives an instance at a time.
#pragma once

#include <cstdint>

#include "dsp/fft/dsp_fft.h"
#include "dsp/neural/nn_ns.h"
#include "dsp/ns/ns_helpers.h"
#include "dsp/resample/ulma_resample.h"
#include "dsp/vad/smooth_flag.h"

#define ULMA_NS_MAX_N 1024
#define ULMA_NS_MAX_B 513
#define ULMA_NS_START_CAP_BANDS 16
// Frames of echo estimate held for the late-echo term (the linear filter's
// span at the shortest frame).
#define ULMA_NS_TAIL_LAG 7
#define ULMA_NS_PATHS 19
#define ULMA_NS_STAT_WORDS 48
#define ULMA_NS_WINDOWS 8

struct ULMA_NsInst {
  // Framing.
  int32_t frame_counter;
  uint32_t id;
  uint32_t low_quality_lstm;
  int32_t rate;
  int16_t L;
  int16_t N;
  int16_t B;
  int16_t frame_ms;
  int16_t use_fft;  // 0 bands, 1 bins
  int16_t band_count;
  int16_t only_ns;
  int16_t speaker_switch_hold;
  int32_t detect_noisy;
  const float* win;
  float windows[ULMA_NS_WINDOWS][ULMA_NS_MAX_N];
  float sin_table[512];
  float cos_table[512];

  // Suppression settings.
  int32_t policy;
  int32_t karaoke_policy;
  int32_t hq_policy;
  float level;
  float gain_floor;
  float saved_gain_floor;
  int32_t floor_switched;  // 1 while the neural floor stands in for the classic one
  float overest;
  float presence_thr;
  int32_t V;
  int32_t subwin_counter;
  int32_t U;
  int32_t scene;
  int32_t karaoke_scene;
  int32_t nld_mode;
  int32_t karaoke_active;
  int32_t high_quality;
  int32_t low_noise_no_echo;
  int32_t converge_mode;
  int32_t stationary;
  int32_t hw3a;
  int32_t headset;
  int32_t builtin_mode;
  int32_t delay_drift_hold;
  // Gain caps per band of start_cap_hz from the echo canceller's bound on
  // the call's first echo (start_bound.h); none while start_cap_bands is 0.
  float start_cap[ULMA_NS_START_CAP_BANDS];
  int32_t start_cap_bands;
  int32_t start_cap_hz;
  // 1 while a band the echo estimate covers whole, in a frame where at least
  // two thirds of the bands are so covered, takes its a priori SNR from this
  // frame alone (ns_gain_rule.cc).
  int32_t covered_echo_fresh;
  float echo_floor_level;
  float echo_floor_gain;
  float power_floor;
  int32_t echo_flag[6];  // 1 .. 5 used
  int32_t music_mode;
  int32_t special_work_mode;
  int32_t taper_switch;
  int32_t lstm_better_log;

  // Neural attachments.
  char* paths[ULMA_NS_PATHS];
  uint32_t path_mask;
  MORVIK_ulma_nn_ns* nn_main;
  MORVIK_ulma_nn_ns* nn_brother;
  MORVIK_ulma_nn_ns* nn_leak;
  MORVIK_ulma_nn_ns* nn_clap1;
  MORVIK_ulma_nn_ns* nn_clap2;
  int32_t nn_enable;
  int32_t nn_enable_saved;
  int32_t model_kind;
  int32_t gru_state;
  int32_t create_failed;
  int32_t brother_latch;
  int32_t leak_latch;
  float nn_level;
  int32_t coef_table;
  int32_t leak_mode;
  int32_t clap_mode;
  int32_t howling;
  int32_t stats[ULMA_NS_STAT_WORDS];
  uint32_t lstm_better_frames;
  float lstm_better_ratio;
  float snr_improve;
  float hist_pos;
  int32_t bw_switch_cnt;
  int32_t bw_type;
  uint32_t test_value;

  // Band-mode parameters.
  int32_t nn_low_band;
  int32_t cap_hi;
  int32_t cap_lo;
  int32_t min_pass;
  const MORVIK_ULMA_BandTable* bands;
  float w0;

  // Bin indices.
  int32_t b100, b150, b500p, b4000, b6000, b8000, b1500p, b100p;

  // Arrays allocated by Init (one block each for floats and ints).
  float* arena;
  int32_t* iarena;
  float* in_hist;
  float* out_ovl;
  float* echo_hist;
  float* mic_hist;
  float* clip_hist;
  float* mag_hist;
  float* cls_hist;
  float* spec_copy;  // N + 2
  int16_t* cls_out;  // L
  float* P;
  float* Nz;
  float* R;
  float* pres;
  float* EG;
  float* nn_acc;
  float* nn_gain;  // null until the first neural frame
  int32_t nn_bins;
  int16_t nn_out[640];

  // Noise estimator.
  float* Psm;
  float* Pmin;
  float* sub_min[8];
  int32_t* local_flag;
  int32_t* long_flag;
  float* ratio;
  float* Nsm;
  int32_t sub_idx;
  float alpha_max;
  float alpha_c;
  int32_t conv_counter;
  float inv_half_n;
  float conv_thr;

  // Gain rule.
  float* xi_s;
  float* S_prev;
  float* A_abs;
  float* fb;
  float* LE;
  float* LR;
  float* CN;
  float* CNmin;
  float* taper;
  float* snr_band_tmp;  // b1500 + 1 floats, spare
  float* snr_band_tmp2;
  int32_t cng_counter;
  float T0;
  float phi;
  int32_t dt_state;
  int32_t dt_counter;
  int32_t frames_since_ne;
  int32_t echo_state;
  float Lh, Hh, Ph, Sh;
  uint32_t cn_seed;
  MORVIK_SimpleSmoothFlag voiced_smooth;
  int16_t vc_marks[20][103];
  int32_t vc_row;
  int32_t vc_enabled;
  int32_t vc_reenable;
  float leak_sum1;
  float leak_sum2;
  int32_t leak_frames;
  float snr_hist[100];
  int32_t snr_idx;
  float snr_sum_p[3];
  float snr_sum_s[3];
  int32_t snr_edges[4];
  int32_t snr_nsub;

  // Residual echo estimator.
  float* res_S;
  float* res_U;
  float* res_V;
  float Ps, Ws, Ns;
  // Late reverberant echo beyond the linear filter's span: the echo
  // estimates of the last ULMA_NS_TAIL_LAG frames (newest first), their
  // decaying sum from that lag on, and the per-bin gain from that sum to
  // the echo the linear stage leaves, learnt while the far end talks.
  float* tail_recent[ULMA_NS_TAIL_LAG];
  float* tail_late;
  float* tail_gain;
  // Smoothed cross- and auto-spectra of microphone and echo estimate.
  float* coh_dy_re;
  float* coh_dy_im;
  float* coh_dd;
  float* coh_yy;

  // Frame driver.
  float Se_s, Sd_s;
  float erle, erle_s;
  int32_t echo_frame_flag;
  int64_t nn_time;
  int64_t nn_model_time;
  int16_t report_counter;
  int16_t block_counter;
  int16_t better_counts[5];
  uint32_t total_frames;

  ne10_fft_r2c_plan_float32_t* fft;
  MORVIK_ulma_resample* rs16k;
};

// Per-frame work of the suppressor (ns_frame.cc, ns_gain_rule.cc,
// ns_noise_est.cc).
int32_t MORVIK_ULMA_NS_Proc(ULMA_NsInst* inst, const int16_t* in, const int16_t* echo_ref, int16_t* out,
                            int16_t len);
void MORVIK_ULMA_NS_run_rnn_process(ULMA_NsInst* inst, const int16_t* in, const float* P);
void MORVIK_ULMA_NS_run_rnn_report(ULMA_NsInst* inst);
void MORVIK_ULMA_NS_run_detect_noise_for_signal(ULMA_NsInst* inst, const int16_t* out);
void MORVIK_ULMA_NoiseSpectrumVarEst(const float* P, float* Nz, int32_t B, ULMA_NsInst* inst);
void NoiseSuppress(const float* P, const float* Nz, float* R, float* p, ULMA_NsInst* inst, float* X, int32_t N);
// Applies the policy table row (clamped value) for the current frame length.
void ULMA_NsApplyPolicyRow(ULMA_NsInst* inst, int32_t policy);
