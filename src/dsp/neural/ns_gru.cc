/*
 * Suppresses noise or howling in 20 ms frames of 16-bit audio with a network that gives one gain
 * per band. AnalyseFrame adds the frame to the pitch history and overlap state, transforms it,
 * finds the pitch, builds features, runs the network and spreads its band gains over the FFT bins.
 * The run functions apply those gains to the spectrum and turn it back into samples. All state
 * sits in a GruCore, held either by a record with an operation table or by the howling state.
 * Frames must arrive in order, since pitch and cepstral memories build on earlier ones.
 */
#include "dsp/neural/ns_gru.h"

#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <cstring>

#include "dsp/base/adsp_log.h"
#include "dsp/base/adsp_time.h"
#include "dsp/fft/dsp_fft.h"
#include "dsp/frame/overlap_add.h"
#include "dsp/neural/speech_features.h"
#include "dsp/neural/ulma_nn.h"

namespace {

// Everything one GRU feature/suppression engine keeps between frames.
struct GruCore {
  int32_t rate;
  // Samples per frame, rate / 50: 320 at 16 kHz and 640 at 32 kHz.
  int32_t frame;  // F
  int32_t n;      // FFT and window
  int32_t bins;
  int32_t bands;
  int32_t ceps_rows;
  int32_t deltas;
  int32_t features_count;
  int32_t min_period;
  int32_t max_period;
  // One frame plus the longest lag: 320 + 256 = 576 at 16 kHz.
  int32_t pitch_len;
  // Band layout borrowed from OpenCore's caller; FreeCore doesn't release it.
  const int16_t* table;
  float* window;
  float* time;
  // Band values of X with itself, P with itself and X with P; the last is normalised in place on
  // each frame.
  float* Ex;
  float* Ep;
  float* Exp;
  // N + 2 floats, which is N/2 + 1 bins with real and imaginary parts side by side.
  float* X;  // bins complex
  float* P;  // bins complex
  float* log_bands;
  // Holds the N delayed samples until P is computed, then serves the pitch filter as scratch in
  // the same frame.
  float* bin_scratch;  // N + B
  float* band_scratch;
  float* dct;
  int32_t memid;
  // Gain and period of the previous frame, passed to the next frame's doubling check.
  float last_gain;
  int32_t last_period;
  float* ceps;
  float* pitch_buf;
  float* pitch_lp;
  float* features;
  float* net_out;
  float* gains;
  ne10_fft_r2c_plan_float32_t* fft;
  MORVIK_ulma_nn* net;
  MORVIK_OverlapState* overlap;
  int64_t net_time_us;
  MORVIK_pitch_scratch pitch;
};

// `base` has to come first, because the handle given to callers is cast back to this record.
struct GruRecord {
  MORVIK_ulma_nn_ns base;
  GruCore core;
};

// Releases what the core points to but not the core, which is embedded in a record the caller
// frees. The record must have been zeroed at allocation, so that pointers OpenCore never reached
// are null.
void FreeCore(GruCore* c) {
  for (float* p : {c->window, c->time, c->Ex, c->Ep, c->Exp, c->X, c->P, c->log_bands,
                   c->bin_scratch, c->band_scratch, c->dct, c->ceps, c->pitch_buf, c->pitch_lp,
                   c->features, c->net_out, c->gains}) {
    std::free(p);
  }
  if (c->fft != nullptr) MORVIK_dsp_fft_close(c->fft);
  MORVIK_ulma_nn_close(c->net);
  MORVIK_OverlapClose(c->overlap);
}

float* Floats(int32_t count) {
  return static_cast<float*>(std::calloc(static_cast<size_t>(count > 0 ? count : 1), sizeof(float)));
}

// Sizes, buffers, FFT, network and framing. False (with what was made left
// for FreeCore) on any failure, including a model of the wrong shape.
bool OpenCore(GruCore* c, int32_t rate, int32_t n, int32_t bands, const int16_t* table,
              int32_t min_period, int32_t max_period, const char* model_path) {
  c->rate = rate;
  c->frame = rate / 50;
  c->n = n;
  c->bins = n / 2 + 1;
  c->bands = bands;
  c->ceps_rows = MORVIK_CEPS_MEM;
  c->deltas = MORVIK_NB_DELTA_CEPS;
  // Twenty values on top of one per band: a layout of 24 bands needs a model with 44 inputs.
  c->features_count = bands + 20;
  c->min_period = min_period;
  c->max_period = max_period;
  c->pitch_len = c->frame + max_period;
  c->table = table;
  // The framing and the pitch-delayed segment need a frame within (N/2, N].
  if (c->frame <= n / 2 || c->frame > n) return false;
  c->window = Floats(n);
  c->time = Floats(n);
  c->Ex = Floats(bands);
  c->Ep = Floats(bands);
  c->Exp = Floats(bands);
  c->X = Floats(n + 2);
  c->P = Floats(n + 2);
  c->log_bands = Floats(bands);
  c->bin_scratch = Floats(n + bands);
  c->band_scratch = Floats(bands);
  c->dct = Floats(bands * bands);
  c->ceps = Floats(MORVIK_CEPS_MEM * bands);
  c->pitch_buf = Floats(c->pitch_len);
  c->pitch_lp = Floats(c->pitch_len / 2);
  c->features = Floats(c->features_count);
  c->net_out = Floats(bands);
  c->gains = Floats(c->bins);
  for (float* p : {c->window, c->time, c->Ex, c->Ep, c->Exp, c->X, c->P, c->log_bands,
                   c->bin_scratch, c->band_scratch, c->dct, c->ceps, c->pitch_buf, c->pitch_lp,
                   c->features, c->net_out, c->gains}) {
    if (p == nullptr) return false;
  }
  c->fft = MORVIK_dsp_fft_open(n);
  c->net = MORVIK_ulma_nn_open(model_path);
  c->overlap = MORVIK_OverlapOpen(n, c->frame);
  if (c->fft == nullptr || c->net == nullptr || c->overlap == nullptr) return false;
  // `features` and `net_out` have exactly these sizes, so a model of another width would run past
  // the arrays.
  if (MORVIK_ulma_nn_input_width(c->net) != c->features_count ||
      MORVIK_ulma_nn_output_width(c->net) != bands) {
    MORVIK_ADSP_LOG("model takes %d inputs and gives %d outputs, want %d and %d",
                    MORVIK_ulma_nn_input_width(c->net), MORVIK_ulma_nn_output_width(c->net),
                    c->features_count, bands);
    return false;
  }
  MORVIK_ulma_build_dct(c->dct, bands);
  MORVIK_ulma_compute_window(n - c->frame, n, c->window);
  return true;
}

// Steps shared by every GRU stage: features, network, pitch filter and the
// per-bin gains. Leaves X filtered and gains interpolated.
void AnalyseFrame(GruCore* c, const int16_t* in, bool timed) {
  const int32_t f = c->frame;
  const int32_t n = c->n;
  // Drops the oldest frame and keeps max_period samples; at 16 kHz 256 old samples stay and the
  // 320 new ones follow. The ranges can overlap, hence memmove.
  std::memmove(c->pitch_buf, c->pitch_buf + f, sizeof(float) * static_cast<size_t>(c->pitch_len - f));
  for (int32_t i = 0; i < f; ++i) c->pitch_buf[c->pitch_len - f + i] = static_cast<float>(in[i]);
  MORVIK_ulma_overlap_analysis_short(c->overlap, in, c->time);
  MORVIK_dsp_fft_forward(c->fft, c->time, c->X);
  // The spectrum stays divided by N through the analysis; the run functions multiply by N again
  // before the inverse transform.
  MORVIK_fft_scale(c->X, c->X, n + 2, 1.0f / static_cast<float>(n));
  MORVIK_ulma_gru32k_band_corr(c->table, c->X, c->X, c->Ex, c->bands);

  MORVIK_ulma_gru32k_pitch_downsample(c->pitch_buf, c->pitch_lp, c->pitch_len);
  int32_t found = 0;
  // The result counts from the longest lag downwards: at 16 kHz found = 156 means a period of 256
  // - 156 = 100.
  MORVIK_ulma_pitch_search(c->pitch_lp + c->max_period / 2, c->pitch_lp, f,
                           c->max_period - 3 * c->min_period, &found, &c->pitch);
  int32_t period = c->max_period - found;
  // `period` goes in as the search result and may come back changed, so it is stored for the next
  // frame only after this call.
  const float gain = MORVIK_ulma_remove_doubling(c->pitch_lp, c->max_period, c->min_period, f,
                                                 &period, c->last_period, &c->pitch, c->last_gain);
  c->last_period = period;
  c->last_gain = gain;

  float* p = c->bin_scratch;
  // Start of the N samples that end one period before the newest one. At 16 kHz this is 64 -
  // period, so a period of 100 gives -36 and the first 36 samples, older than the history, are
  // read as zero.
  const int32_t start = c->pitch_len - n - period;
  for (int32_t i = 0; i < n; ++i) p[i] = (start + i) >= 0 ? c->pitch_buf[start + i] : 0.0f;
  // The history holds raw samples, so the window is applied here before the transform.
  for (int32_t i = 0; i < n; ++i) p[i] *= c->window[i];
  MORVIK_dsp_fft_forward(c->fft, p, c->P);
  MORVIK_fft_scale(c->P, c->P, n + 2, 1.0f / static_cast<float>(n));
  MORVIK_ulma_gru32k_band_corr(c->table, c->P, c->P, c->Ep, c->bands);
  MORVIK_ulma_gru32k_band_corr(c->table, c->X, c->P, c->Exp, c->bands);
  // Turns the cross term into a normalised correlation: Ex = 4, Ep = 9 and Exp = 6 give about 1.
  // The 0.001 keeps silent bands from dividing by zero.
  for (int32_t i = 0; i < c->bands; ++i) c->Exp[i] /= std::sqrt(0.001f + c->Ex[i] * c->Ep[i]);

  MORVIK_ulma_pitch_features(c->dct, c->bands, c->Exp, period, c->band_scratch, c->features);
  MORVIK_ulma_cepstral_features(c->dct, c->bands, c->Ex, c->ceps, &c->memid, c->log_bands,
                                c->features);
  // Only the network call is timed, not the whole frame; the howling path skips the clock because
  // it offers no query for the result.
  const uint64_t t0 = timed ? MORVIK_dsp_get_timestamp() : 0;
  MORVIK_ulma_nn_run(c->net, c->features, c->net_out);
  if (timed) c->net_time_us = static_cast<int64_t>(MORVIK_dsp_get_timestamp() - t0);

  // Has to follow the network, whose band gains it takes, and it alters X before the run functions
  // scale it.
  MORVIK_ulma_pitch_filter_n(c->table, c->bands, c->bins, c->X, c->P, c->Ex, c->Ep, c->Exp,
                             c->net_out, c->bin_scratch);
  MORVIK_ulma_interp_band_gain(c->table, c->bands, c->bins, c->gains, c->net_out);
}

// Both kinds of record share the run, gain and control functions and differ only in close. Zeroed
// memory is what lets FreeCore handle a failed open.
GruRecord* NewRecord(bool micoff) {
  auto* r = static_cast<GruRecord*>(std::calloc(1, sizeof(GruRecord)));
  if (r == nullptr) return nullptr;
  r->base.ops.close = micoff ? MORVIK_ulma_lite_gru_micoff_close : MORVIK_ulma_ns_gru_close;
  r->base.ops.run = MORVIK_ulma_ns_gru_run;
  r->base.ops.clap_run = nullptr;
  r->base.ops.get_gain = MORVIK_ulma_ns_gru_get_gain;
  r->base.ops.calc_gain = MORVIK_ulma_ns_gru_calc_gain;
  r->base.ops.ctrl = MORVIK_ulma_ns_gru_ctrl;
  return r;
}

}  // namespace

// Carries no operation table, so it can't be passed to the calls that take a suppressor handle.
struct MORVIK_ulma_howling_state {
  GruCore core;
};

extern "C" {

MORVIK_ulma_nn_ns* MORVIK_ulma_ns_gru_open(int32_t rate, const char* model_path) {
  if (rate == 16000) {
    MORVIK_ADSP_LOG("ulma_gru16k open \r");
  } else if (rate == 32000) {
    MORVIK_ADSP_LOG("ulma_gru32k_ios open \r");
  } else {
    return nullptr;
  }
  GruRecord* r = NewRecord(false);
  if (r == nullptr) return nullptr;
  // The FFT size and both period limits double with the rate, so a window covers the same 32 ms:
  // 512 samples at 16 kHz, 1024 at 32 kHz.
  const bool ok = rate == 16000
                      ? OpenCore(&r->core, rate, 512, MORVIK_EBAND5MS_16K_COUNT, eband5ms_16k, 20,
                                 256, model_path)
                      : OpenCore(&r->core, rate, 1024, MORVIK_EBAND5MS_32K_IOS_COUNT,
                                 eband5ms_32k_ios, 40, 512, model_path);
  if (!ok) {
    FreeCore(&r->core);
    std::free(r);
    return nullptr;
  }
  return &r->base;
}

void MORVIK_ulma_ns_gru_run(MORVIK_ulma_nn_ns* ns, const int16_t* in, int32_t count, int16_t* out) {
  auto* r = reinterpret_cast<GruRecord*>(ns);
  // A frame of the wrong length is dropped whole: no state advances and `out` isn't written.
  if (r == nullptr || in == nullptr || count != r->core.frame) return;
  GruCore* c = &r->core;
  AnalyseFrame(c, in, true);
  // Cancels the 1/N applied in AnalyseFrame, so one multiplication sets both gain and level.
  const float scale = static_cast<float>(c->n);
  for (int32_t k = 0; k < c->bins; ++k) {
    c->X[2 * k] *= c->gains[k] * scale;
    c->X[2 * k + 1] *= c->gains[k] * scale;
  }
  // Without an output buffer the gains are ready, but the synthesis overlap doesn't advance.
  if (out == nullptr) return;
  MORVIK_dsp_fft_backward(c->fft, c->X, c->time);
  MORVIK_ulma_overlap_synthesis_short(c->overlap, c->time, out);
}

// Points into the record: N/2 + 1 values, zero before the first run, overwritten by the next run
// and gone after close.
float* MORVIK_ulma_ns_gru_get_gain(MORVIK_ulma_nn_ns* ns) {
  auto* r = reinterpret_cast<GruRecord*>(ns);
  return r == nullptr ? nullptr : r->core.gains;
}

// Ignores the power spectrum and returns the gains of the last run, since this engine derives them
// from samples.
float* MORVIK_ulma_ns_gru_calc_gain(MORVIK_ulma_nn_ns* ns, const float*) {
  return MORVIK_ulma_ns_gru_get_gain(ns);
}

int32_t MORVIK_ulma_ns_gru_ctrl(MORVIK_ulma_nn_ns* ns, int32_t id, void* out) {
  auto* r = reinterpret_cast<GruRecord*>(ns);
  if (r == nullptr || out == nullptr) return -1;
  switch (id) {
    // `out` must have room for the type that the id implies: an int64 here, an int32 for 401.
    case 400: *static_cast<int64_t*>(out) = r->core.net_time_us; return 0;
    case 401: *static_cast<int32_t*>(out) = r->core.n / 2 + 1; return 0;
    default: return -1;
  }
}

void MORVIK_ulma_ns_gru_close(MORVIK_ulma_nn_ns* ns) {
  auto* r = reinterpret_cast<GruRecord*>(ns);
  if (r == nullptr) return;
  MORVIK_ADSP_LOG("%d gru close", r->core.rate);
  FreeCore(&r->core);
  std::free(r);
}

MORVIK_ulma_nn_ns* MORVIK_ulma_lite_gru_micoff_open(int32_t rate, const char* model_path) {
  GruRecord* r = NewRecord(true);
  if (r == nullptr) return nullptr;
  // The FFT size is fixed at 512, so OpenCore accepts only rates whose frame lies in 257..512
  // samples; 32000 Hz gives 640 and fails.
  if (!OpenCore(&r->core, rate, 512, MORVIK_EBAND5MS_GRU_COUNT, eband5ms_gru_micoff, 20, 256,
                model_path)) {
    FreeCore(&r->core);
    std::free(r);
    return nullptr;
  }
  MORVIK_ADSP_LOG("ulma_micoff_grulite16k open \r");
  return &r->base;
}

void MORVIK_ulma_lite_gru_micoff_close(MORVIK_ulma_nn_ns* ns) {
  auto* r = reinterpret_cast<GruRecord*>(ns);
  if (r == nullptr) return;
  FreeCore(&r->core);
  std::free(r);
}

MORVIK_ulma_howling_state* MORVIK_ulma_lite_gru_howling_open(int32_t rate, const char* model_path) {
  auto* st = static_cast<MORVIK_ulma_howling_state*>(std::calloc(1, sizeof(MORVIK_ulma_howling_state)));
  if (st == nullptr) return nullptr;
  // Same sizes as the microphone-off suppressor but another band table, so the model has to fit
  // that layout.
  if (!OpenCore(&st->core, rate, 512, MORVIK_EBAND5MS_GRU_COUNT, eband5ms_gru_howling, 20, 256,
                model_path)) {
    FreeCore(&st->core);
    std::free(st);
    return nullptr;
  }
  MORVIK_ADSP_LOG("ulma_howling_grulite16k open \r");
  return st;
}

void MORVIK_ulma_lite_gru_howling_run(MORVIK_ulma_howling_state* st, int16_t* samples,
                                      int32_t count) {
  if (st == nullptr || samples == nullptr || count != st->core.frame) return;
  GruCore* c = &st->core;
  AnalyseFrame(c, samples, false);
  const float scale = static_cast<float>(c->n);
  for (int32_t k = 0; k < c->bins; ++k) {
    // Feedback tones sit in bins the model gives almost no gain: remove them.
    if (static_cast<double>(c->gains[k]) < 0.1) {
      c->X[2 * k] = 0.0f;
      c->X[2 * k + 1] = 0.0f;
    } else {
      c->X[2 * k] *= c->gains[k] * scale;
      c->X[2 * k + 1] *= c->gains[k] * scale;
    }
  }
  MORVIK_dsp_fft_backward(c->fft, c->X, c->time);
  // Writing over the input is possible because AnalyseFrame has already taken what it needs from
  // `samples`.
  MORVIK_ulma_overlap_synthesis_short(c->overlap, c->time, samples);
}

void MORVIK_ulma_lite_gru_howling_close(MORVIK_ulma_howling_state* st) {
  if (st == nullptr) return;
  FreeCore(&st->core);
  std::free(st);
}

}  // extern "C"
