/*
 * Turns 20 ms hops into gains with a recurrent model and, when the caller wants audio, applies
 * them to the spectrum. Below 32 kHz the path is overlap analysis, FFT, log magnitudes, inference,
 * gains, inverse FFT and synthesis; at 32 kHz the frame features, band gains and pitch filter take
 * over most of those steps. Open chooses the entry points for the rate and model kind and stores
 * them in the handle's ops. The paths share the record's buffers, so a later call overwrites gains
 * that an earlier one returned.
 */
#include "dsp/neural/ns_lstm.h"

#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <cstring>

#include "dsp/base/adsp_log.h"
#include "dsp/fft/dsp_fft.h"
#include "dsp/frame/overlap_add.h"
#include "dsp/neural/runtime_model.h"
#include "dsp/neural/speech_features.h"

namespace {

// 250 hops of 20 ms make 5 seconds between two clears of the engine's state.
constexpr int32_t kResetHops = 250;
constexpr int32_t kBands32 = MORVIK_EBAND5MS_COUNT;
// Must cover the highest index the cepstral step writes, bands + 3 * MORVIK_NB_DELTA_CEPS + 1, and
// match the model's input width.
constexpr int32_t kFeatures32 = 49;

// The base must stay the first member, because the public handle is its address and Rec casts it
// back. The record is made by calloc, so pointers not yet set are null and close can take a
// half-built one.
struct LstmRecord {
  MORVIK_ulma_nn_ns base;
  ne10_fft_r2c_plan_float32_t* fft;
  int32_t n;
  MORVIK_OverlapState* overlap;
  float* time;
  // Interleaved real and imaginary parts: N/2 + 1 bins take N + 2 floats.
  float* spectrum;  // N + 2
  float* features;  // N/2 + 1 (49 at 32 kHz)
  float* gains;     // N/2 + 1
  morvik_nn::RuntimeModel model;
  float* output;  // the output blob
  // Scores regrouped so that one bin's classes lie side by side; work2 then takes the gain formed
  // from them.
  float* work1;
  float* work2;
  int32_t classes;
  int32_t mask;  // 1: the model's output is the gain of every bin
  int32_t bins;
  int32_t frames;
  int32_t rate;
  MORVIK_ulma_denoise_state* state;  // 32 kHz only
  ne10_fft_r2c_plan_float32_t* fft_x;
  ne10_fft_r2c_plan_float32_t* fft_p;
  // Spectrum of the frame delayed by one pitch period, 513 complex bins.
  float* P;
  float bands[3][kBands32];  // Ex, Ep, Exp
  float band_gains[kBands32];
  int64_t cost_us;
};

LstmRecord* Rec(MORVIK_ulma_nn_ns* ns) { return reinterpret_cast<LstmRecord*>(ns); }

// Zero-filled. A count of zero or less still asks for one float, so null means that memory ran out
// and not that the size was empty.
float* Floats(int64_t count) {
  return static_cast<float*>(std::calloc(static_cast<size_t>(count > 0 ? count : 1), sizeof(float)));
}

void CountHop(LstmRecord* r) {
  // The 250th call clears the state before its own inference, then counting starts again from 0.
  // Callers must therefore count before they run the model.
  if (++r->frames >= kResetHops) {
    r->frames = 0;
    MORVIK_obra_engine_table()->clear_calc_cache(r->model.engine);
  }
}

// log10 of the magnitude of every bin, from a power spectrum on a 2^30 scale.
void PowerFeatures(const float* power, float* features, int32_t bins) {
  for (int32_t k = 0; k < bins; ++k) {
    // The factor is 2^-30 and undoes the input scale. The 1e-7 keeps the logarithm finite: a bin
    // of zero power gives log10(sqrt(1e-7)) = -3.5, and a power of 2^30 gives about 0.
    features[k] = static_cast<float>(
        std::log10(std::sqrt(static_cast<double>(power[k]) * 9.313225746154785e-10 + 1e-7)));
  }
}

}  // namespace

extern "C" {

// Failures after the record exists go through close, which releases whatever has been made so far.
// The caller owns the returned handle and ends it with close.
MORVIK_ulma_nn_ns* MORVIK_ulma_ns_lstm_open(int32_t rate, const char* model_path,
                                            const char* weight_path, const char* table_path,
                                            int32_t running_mode, int32_t mask,
                                            int32_t* error_codes) {
  if (rate != 8000 && rate != 16000 && rate != 32000) return nullptr;
  auto* r = static_cast<LstmRecord*>(std::calloc(1, sizeof(LstmRecord)));
  if (r == nullptr) return nullptr;
  const bool wide = rate == 32000;
  r->base.ops.close = MORVIK_ulma_ns_lstm_close;
  r->base.ops.run = wide ? MORVIK_ulma_ns_lstm_calc_gain_32k : MORVIK_ulma_ns_lstm_run;
  r->base.ops.get_gain = MORVIK_ulma_ns_lstm_get_mask;
  r->base.ops.calc_gain = mask != 0 ? MORVIK_ulma_ns_lstm_calc_gain1 : MORVIK_ulma_ns_lstm_calc_gain;
  r->base.ops.ctrl = MORVIK_ulma_ns_lstm_ctrl;
  r->rate = rate;
  // A 32 ms window: 256, 512 or 1024 samples at 8, 16 or 32 kHz, giving 129, 257 or 513 bins. The
  // hop below is 160, 320 or 640 samples.
  r->n = rate * 32 / 1000;
  r->bins = r->n / 2 + 1;
  r->fft = MORVIK_dsp_fft_open(r->n);
  r->overlap = MORVIK_OverlapOpen(r->n, rate / 50);
  if (r->overlap == nullptr) {
    MORVIK_ADSP_LOG("lstm->overlap is null");
    MORVIK_ulma_ns_lstm_close(&r->base);
    return nullptr;
  }
  morvik_nn::RuntimeModelSpec request{};
  request.model_path = model_path;
  request.weight_path = weight_path;
  request.table_path = table_path;
  request.running_mode = running_mode;
  // The blob names and the input width must agree with the network in the model file, so a
  // retrained model with other layer names needs a change here.
  request.input_blob = mask != 0 ? "Input_0_0" : (wide ? "Input_0_0" : "Input_1");
  request.output_blob = mask != 0 ? "Sigmoid_0_0" : (wide ? "Linear_0_0" : "Linear_4");
  request.input_width = wide ? kFeatures32 : r->bins;
  request.log_dsp_version = true;
  if (!morvik_nn::OpenRuntimeModel(request, error_codes, &r->model)) {
    MORVIK_ulma_ns_lstm_close(&r->base);
    return nullptr;
  }
  r->classes = (wide || mask != 0) ? 1 : 3;
  r->mask = mask != 0 ? 1 : 0;
  const int64_t values = morvik_nn::OutputValues(r->model);
  // The gain rule reads bins × classes values (29 at 32 kHz) from the output.
  const int64_t needed = wide ? kBands32 : static_cast<int64_t>(r->bins) * r->classes;
  // A 16 kHz class model needs 257 * 3 = 771 values and a mask model 257. OutputValues gives 0 for
  // an unusable dimension, so that is refused here too, before the gain rule could read past the
  // output buffer.
  if (values < needed) {
    MORVIK_ADSP_LOG("output blob holds %lld values, the gain rule needs %lld",
                    static_cast<long long>(values), static_cast<long long>(needed));
    MORVIK_ulma_ns_lstm_close(&r->base);
    return nullptr;
  }
  // Sized by the blob and not by the gain rule, so an output larger than the rule needs still
  // fits.
  r->output = Floats(values);
  r->work1 = Floats(needed);
  r->work2 = Floats(needed);
  r->time = Floats(r->n);
  r->spectrum = Floats(r->n + 2);
  r->features = Floats(wide ? kFeatures32 : r->bins);
  r->gains = Floats(r->bins);
  bool ok = r->fft != nullptr && r->output != nullptr && r->work1 != nullptr &&
            r->work2 != nullptr && r->time != nullptr && r->spectrum != nullptr &&
            r->features != nullptr && r->gains != nullptr;
  if (ok && wide) {
    // Zeroed memory leaves the tables' init flag at 0, so they are built on first use, and the
    // analysis, synthesis and cepstral histories start silent.
    r->state = static_cast<MORVIK_ulma_denoise_state*>(std::calloc(1, sizeof(MORVIK_ulma_denoise_state)));
    r->fft_x = MORVIK_dsp_fft_open(1024);
    r->fft_p = MORVIK_dsp_fft_open(1024);
    r->P = Floats(1026);
    ok = r->state != nullptr && r->fft_x != nullptr && r->fft_p != nullptr && r->P != nullptr;
  }
  if (!ok) {
    MORVIK_ADSP_LOG("ulma_ns_lstm_open fail!");
    MORVIK_ulma_ns_lstm_close(&r->base);
    return nullptr;
  }
  return &r->base;
}

// Gains must have room for 29 values at 32 kHz and for one per bin at the other rates. The rate is
// tested before raw, so raw has no effect at 32 kHz.
void MORVIK_get_lstm_gain(MORVIK_ulma_nn_ns* ns, float* features, float* gains, int32_t raw) {
  LstmRecord* r = Rec(ns);
  if (r == nullptr || features == nullptr || gains == nullptr) return;
  r->cost_us = morvik_nn::RunRuntimeModel(&r->model, features, r->output);
  if (r->rate == 32000) {
    for (int32_t i = 0; i < kBands32; ++i) {
      // The sigmoid of the band's score: 0 gives 0.5, and large positive scores approach 1.
      const double e = std::exp(static_cast<double>(r->output[i]));
      gains[i] = static_cast<float>(e / (e + 1.0));
    }
    return;
  }
  const int32_t bins = r->bins;
  if (raw != 0) {
    std::memcpy(gains, r->output, sizeof(float) * static_cast<size_t>(bins));
    return;
  }
  const int32_t classes = r->classes;
  // The runtime's output is planar (one plane per class): put each bin's
  // classes side by side, then weight the softmax by the class numbers.
  for (int32_t j = 0; j < classes; ++j) {
    // With 257 bins and 3 classes, class 2 of bin 10 moves from output[524] to work1[32].
    for (int32_t k = 0; k < bins; ++k) r->work1[k * classes + j] = r->output[j * bins + k];
  }
  for (int32_t k = 0; k < bins; ++k) {
    const float* s = r->work1 + static_cast<int64_t>(k) * classes;
    double sum = 0.0;
    for (int32_t j = 0; j < classes; ++j) sum += std::exp(static_cast<double>(s[j]));
    double gain = 0.0;
    // The expected class number, from 0 to 2. Equal scores give (0 + 1 + 2) / 3 = 1, which leaves
    // the bin unchanged; a result above 1 amplifies it.
    for (int32_t j = 0; j < classes; ++j) gain += std::exp(static_cast<double>(s[j])) / sum * j;
    r->work2[k] = static_cast<float>(gain);
  }
  std::memcpy(gains, r->work2, sizeof(float) * static_cast<size_t>(bins));
}

void MORVIK_ulma_ns_lstm_run(MORVIK_ulma_nn_ns* ns, const int16_t* in, int32_t count, int16_t* out) {
  LstmRecord* r = Rec(ns);
  // A null out is let through, because the caller may want just the gains.
  if (r == nullptr || in == nullptr || count != r->rate / 50) return;
  CountHop(r);
  MORVIK_OverlapAnalysis(r->overlap, in, r->time);
  // On failure the hop ends with out unwritten and the previous gains still in place.
  if (MORVIK_dsp_fft_forward(r->fft, r->time, r->spectrum) != 0) {
    MORVIK_ADSP_LOG("FFT running failed\n");
    return;
  }
  const int32_t bins = r->bins;
  for (int32_t k = 0; k < bins; ++k) {
    const double re = r->spectrum[2 * k];
    const double im = r->spectrum[2 * k + 1];
    r->features[k] = static_cast<float>(std::log10(std::sqrt(re * re + im * im + 1e-7)));
  }
  // A mask model's output is the gain itself; the class rule would read its
  // single score as class 0 and silence every bin.
  MORVIK_get_lstm_gain(ns, r->features, r->gains, r->mask);
  for (int32_t k = 0; k < bins; ++k) {
    // Scaling both parts by the same real gain changes the magnitude and keeps the phase.
    r->spectrum[2 * k] *= r->gains[k];
    r->spectrum[2 * k + 1] *= r->gains[k];
  }
  if (out == nullptr) return;
  MORVIK_dsp_fft_backward(r->fft, r->spectrum, r->time);
  MORVIK_OverlapSynthesis(r->overlap, r->time, out);
}

// Power must hold one value per bin, or 49 at 32 kHz. The result is the record's own buffer: it
// must not be freed, and the next run replaces it.
float* MORVIK_ulma_ns_lstm_calc_gain(MORVIK_ulma_nn_ns* ns, const float* power) {
  LstmRecord* r = Rec(ns);
  if (r == nullptr || power == nullptr) return nullptr;
  CountHop(r);
  PowerFeatures(power, r->features, r->rate == 32000 ? kFeatures32 : r->bins);
  MORVIK_get_lstm_gain(ns, r->features, r->gains, 0);
  return r->gains;
}

// Differs from calc_gain in passing raw 1, so a mask model's output is copied without the class
// rule.
float* MORVIK_ulma_ns_lstm_calc_gain1(MORVIK_ulma_nn_ns* ns, const float* power) {
  LstmRecord* r = Rec(ns);
  if (r == nullptr || power == nullptr) return nullptr;
  CountHop(r);
  PowerFeatures(power, r->features, r->rate == 32000 ? kFeatures32 : r->bins);
  MORVIK_get_lstm_gain(ns, r->features, r->gains, 1);
  return r->gains;
}

void MORVIK_ulma_ns_lstm_calc_gain_32k(MORVIK_ulma_nn_ns* ns, const int16_t* in, int32_t count,
                                       int16_t* out) {
  LstmRecord* r = Rec(ns);
  if (r == nullptr || in == nullptr || r->state == nullptr || count != 640) return;
  // The hop fills the first 640 of the buffer's 1024 floats; the earlier samples of the frame come
  // from the denoise state.
  for (int32_t i = 0; i < 640; ++i) r->time[i] = static_cast<float>(in[i]);
  float* Ex = r->bands[0];
  float* Ep = r->bands[1];
  float* Exp = r->bands[2];
  MORVIK_ulma_compute_frame_features(r->state, r->spectrum, r->P, r->fft_x, r->fft_p, Ex, Ep, Exp,
                                     r->features, r->time);
  MORVIK_get_lstm_gain(ns, r->features, r->band_gains, 0);
  // The pitch filter must see the unscaled spectrum, since it restores each band to the energy in
  // Ex. The gains are applied after it.
  MORVIK_ulma_pitch_filter(r->spectrum, r->P, Ex, Ep, Exp, r->band_gains);
  MORVIK_bandGain_stftGain(r->gains, r->band_gains);
  if (out == nullptr) return;
  for (int32_t k = 0; k < 513; ++k) {
    r->spectrum[2 * k] *= r->gains[k];
    r->spectrum[2 * k + 1] *= r->gains[k];
  }
  MORVIK_ulma_frame_synthesis(r->state, out, r->fft_x, r->spectrum);
}

float* MORVIK_ulma_ns_lstm_get_mask(MORVIK_ulma_nn_ns* ns) {
  LstmRecord* r = Rec(ns);
  return r == nullptr ? nullptr : r->gains;
}

int64_t MORVIK_ulma_ns_lstm_get_obra_cost(MORVIK_ulma_nn_ns* ns) {
  LstmRecord* r = Rec(ns);
  return r == nullptr ? 0 : r->cost_us;
}

// The caller's out must match the id: 400 writes an int64 and 401 an int32. An unknown id returns
// -1 and writes nothing.
int32_t MORVIK_ulma_ns_lstm_ctrl(MORVIK_ulma_nn_ns* ns, int32_t id, void* out) {
  LstmRecord* r = Rec(ns);
  if (r == nullptr || out == nullptr) return -1;
  switch (id) {
    case 400: *static_cast<int64_t*>(out) = r->cost_us; return 0;
    case 401: *static_cast<int32_t*>(out) = r->bins; return 0;
    default: MORVIK_ADSP_LOG("Not find identification: %d", id); return -1;
  }
}

// The record goes last, because the model and the other pointers live inside it.
void MORVIK_ulma_ns_lstm_close(MORVIK_ulma_nn_ns* ns) {
  LstmRecord* r = Rec(ns);
  if (r == nullptr) return;
  MORVIK_OverlapClose(r->overlap);
  for (float* p : {r->time, r->spectrum, r->features, r->gains, r->output, r->work1, r->work2, r->P}) {
    std::free(p);
  }
  std::free(r->state);
  for (ne10_fft_r2c_plan_float32_t* plan : {r->fft, r->fft_x, r->fft_p}) {
    if (plan != nullptr) MORVIK_dsp_fft_close(plan);
  }
  morvik_nn::CloseRuntimeModel(&r->model);
  std::free(r);
}

}  // extern "C"
