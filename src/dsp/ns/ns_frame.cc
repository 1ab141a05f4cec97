// Frame driver of the classic suppressor: windowed analysis, neural gains,
// noise estimate, echo power estimate with the nonlinear echo model, gain
// rule, weighted overlap-add synthesis and the periodic neural report. One
// frame per call on the caller's thread; nothing allocates.
#include <cmath>
#include <cstring>

#include "dsp/aec/residual_echo.h"
#include "dsp/base/adsp_log.h"
#include "dsp/base/adsp_time.h"
#include "dsp/ns/ns_inst.h"

namespace {

int32_t BinOf(const ULMA_NsInst* s, float hz) { return static_cast<int32_t>(hz * s->N / s->rate + 0.5f); }

// Windowed power spectrum of a history buffer.
int32_t PowerOf(ULMA_NsInst* s, const float* hist, float* spectrum, float* power) {
  float x[ULMA_NS_MAX_N];
  for (int32_t i = 0; i < s->N; ++i) x[i] = hist[i] * s->win[i];
  if (MORVIK_dsp_fft_forward(s->fft, x, spectrum) != 0) return -1;
  MORVIK_dsp_fft_PowerSpectrum(spectrum, power, s->N);
  return 0;
}

void ShiftLeft(float* buf, int32_t n, int32_t l) {
  std::memmove(buf, buf + l, sizeof(float) * static_cast<size_t>(n - l));
}

// Keeps of the linear echo estimate only what the microphone holds of it.
// An estimate learnt from a real echo path is coherent with the microphone
// signal bin by bin; one the filter fitted to something else (no echo path at
// all, and a steady near-end tone or voice that shares bins with the far end)
// is not, and counting it as echo would suppress the near end while the far
// end speaks. The magnitude-squared coherence of microphone and estimate over
// about 200 ms weighs each bin: full weight from 0.4 up (echo alone, or echo
// with an equally loud near end), none under 0.15 (what unrelated signals
// show over that many frames).
void WeighByCoherence(ULMA_NsInst* s, const float* mic, const float* echo, const float* D, float* Y) {
  constexpr float kKeep = 0.9f, kNone = 0.15f, kFull = 0.4f;
  for (int32_t k = 0; k < s->B; ++k) {
    const float dr = mic[2 * k], di = mic[2 * k + 1], yr = echo[2 * k], yi = echo[2 * k + 1];
    s->coh_dy_re[k] = kKeep * s->coh_dy_re[k] + (1.0f - kKeep) * (dr * yr + di * yi);
    s->coh_dy_im[k] = kKeep * s->coh_dy_im[k] + (1.0f - kKeep) * (di * yr - dr * yi);
    s->coh_dd[k] = kKeep * s->coh_dd[k] + (1.0f - kKeep) * D[k];
    s->coh_yy[k] = kKeep * s->coh_yy[k] + (1.0f - kKeep) * Y[k];
    const float cross = s->coh_dy_re[k] * s->coh_dy_re[k] + s->coh_dy_im[k] * s->coh_dy_im[k];
    const float coherence = cross / (s->coh_dd[k] * s->coh_yy[k] + 1e-10f);
    const float w = (coherence - kNone) / (kFull - kNone);
    Y[k] *= w < 0.0f ? 0.0f : (w > 1.0f ? 1.0f : w);
  }
}

// Echo energies, ERLE and the echo power estimate Y (steps of the echo path).
int32_t EchoSpectrum(ULMA_NsInst* s, const int16_t* in, const int16_t* ref, float* Y) {
  const int32_t N = s->N, L = s->L, B = s->B, off = N - L;
  float se = 1e-10f, sd = 1e-10f;
  for (int32_t i = 0; i < L; ++i) {
    const float e = in[i];
    const float d = static_cast<float>(in[i]) + static_cast<float>(ref[i]);
    se += e * e;
    sd += d * d;
    s->mic_hist[off + i] = d;
    s->echo_hist[off + i] = ref[i];
  }
  s->Se_s = 0.3f * se + 0.7f * s->Se_s;
  s->Sd_s = 0.3f * sd + 0.7f * s->Sd_s;
  float erle = 10.0f * std::log10(s->Sd_s) - 10.0f * std::log10(s->Se_s);
  s->erle = erle < 30.0f ? erle : 30.0f;
  s->erle_s = s->erle < 0.0f ? 2.0f * s->erle : 0.1f * s->erle + 0.9f * s->erle_s;
  s->echo_frame_flag = s->erle_s > 6.0f ? 1 : 0;

  float spectrum[ULMA_NS_MAX_N + 2];
  float echo_spectrum[ULMA_NS_MAX_N + 2];
  if (PowerOf(s, s->echo_hist, echo_spectrum, Y) != 0) return -1;
  float D[ULMA_NS_MAX_B];
  if (PowerOf(s, s->mic_hist, spectrum, D) != 0) return -1;
  WeighByCoherence(s, spectrum, echo_spectrum, D, Y);
  if (s->rate > 16000) {
    const int32_t lo = BinOf(s, 7000) + 1, hi = BinOf(s, 8000) + 1, top = BinOf(s, 9000);
    for (int32_t k = lo; k <= hi && k < B; ++k) Y[k] *= 10.0f;
    for (int32_t k = hi + 1; k <= top && k < B; ++k) {
      const float m = Y[2 * hi - k];
      if (m > Y[k]) Y[k] = m;
    }
  }
  const float pmin = 0.01f * s->power_floor;
  for (int32_t k = 0; k < B; ++k) {
    if (s->P[k] <= D[k]) {
      s->EG[k] = 1.0f;
    } else {
      const float g = std::sqrt(D[k] / (s->P[k] > pmin ? s->P[k] : pmin));
      s->EG[k] = g > 0.1f ? g : 0.1f;
    }
  }
  if (s->nld_mode <= 0) return 0;

  // Nonlinear echo model: soft-clipped and magnitude copies of the reference.
  const float a = s->erle_s < 0.0f ? 2.0f : (s->erle_s < 5.0f ? 0.6f : (s->erle_s < 10.0f ? 0.4f : 0.2f));
  for (int32_t i = 0; i < L; ++i) {
    const float y = ref[i];
    const float m = std::fabs(y);
    const int16_t c = static_cast<int16_t>(2 * static_cast<int16_t>(static_cast<int32_t>(32767.0f * y / (2.5f * m + 32767.0f))));
    s->clip_hist[off + i] = c;
    s->mag_hist[off + i] = m;
  }
  float Pc[ULMA_NS_MAX_B], Pm[ULMA_NS_MAX_B];
  if (PowerOf(s, s->clip_hist, spectrum, Pc) != 0 || PowerOf(s, s->mag_hist, spectrum, Pm) != 0) return -1;
  ShiftLeft(s->clip_hist, N, L);
  ShiftLeft(s->mag_hist, N, L);
  float f = s->echo_state == 0 ? 2.0f * a : (s->echo_state == 1 ? a : (s->echo_flag[2] ? 0.9f * a : 0.5f * a));
  const int32_t b3 = BinOf(s, 3000) + 1;
  for (int32_t k = 16; k < b3 && k < B; ++k) {
    const float v = f * (Pc[k] > Pm[k] ? Pc[k] : Pm[k]);
    if (v > Y[k]) Y[k] = v;
  }
  float f2 = f * (s->scene != 0 ? 2.0f : 4.0f);
  if (s->nld_mode == 2 || (s->music_mode >= 1 && s->builtin_mode == 0)) f2 = f2 < 2.0f * a ? f2 : 2.0f * a;
  for (int32_t k = b3 > 16 ? b3 : 16; k < B; ++k) {
    const float v = f2 * (Pc[k] > Pm[k] ? Pc[k] : Pm[k]);
    if (v > Y[k]) Y[k] = v;
  }
  return 0;
}

}  // namespace

void MORVIK_ULMA_NS_run_rnn_process(ULMA_NsInst* s, const int16_t* in, const float* P) {
  if (s->nn_enable != 1 || s->nn_main == nullptr) return;
  const int32_t B = s->B;
  const int32_t sub = s->frame_ms / 20 > 0 ? s->frame_ms / 20 : 1;
  s->nn_bins = B;
  for (int32_t k = 0; k < B; ++k) s->nn_acc[k] = 0.0f;
  for (int32_t j = 0; j < sub; ++j) {
    const uint64_t t0 = MORVIK_dsp_get_timestamp();
    int32_t bins = 0;
    MORVIK_ulma_nn_ns_ctrl(s->nn_main, 401, &bins);
    const float* gains = nullptr;
    if (s->rate == 32000) {
      MORVIK_ulma_nn_ns_run(s->nn_main, in, s->L, nullptr);
      gains = MORVIK_ulma_nn_ns_get_gain(s->nn_main);
    } else if (s->gru_state < 1) {
      gains = MORVIK_ulma_nn_ns_calc_gain(s->nn_main, P);
    } else {
      MORVIK_ulma_nn_ns_run(s->nn_main, in, s->rate / 50, s->nn_out);
      gains = MORVIK_ulma_nn_ns_get_gain(s->nn_main);
    }
    const uint64_t t1 = MORVIK_dsp_get_timestamp();
    int64_t model_time = 0;
    MORVIK_ulma_nn_ns_ctrl(s->nn_main, 400, &model_time);
    s->nn_model_time = model_time;
    s->nn_time = static_cast<int64_t>(t1 - t0) - model_time;
    if (t1 - t0 >= 20001) {
      MORVIK_adsp_log_write("Ns_interface", __LINE__, 4, 0, "ulma_nn_ns_calc_gain timeout: %u ms",
                            static_cast<unsigned>((t1 - t0) / 1000));
    }
    if (gains == nullptr) return;  // the step contributes no gains
    for (int32_t k = 0; k < B; ++k) s->nn_acc[k] += gains[k];
  }
  for (int32_t k = 0; k < B; ++k) s->nn_acc[k] /= static_cast<float>(sub);
  s->nn_gain = s->nn_acc;
}

void MORVIK_ULMA_NS_run_rnn_report(ULMA_NsInst* s) {
  if (++s->report_counter < 100) return;
  s->report_counter = 0;
  s->block_counter += 1;
  s->stats[19] = s->stats[26] / (s->stats[20] + 1);
  s->stats[37] = s->stats[35] / (s->stats[38] + 1);
  if (s->nn_enable == 1) {
    s->lstm_better_ratio = static_cast<float>(s->lstm_better_frames) / static_cast<float>(s->total_frames + 1);
    if (s->block_counter >= 5) {
      s->block_counter = 0;
      if (s->lstm_better_log) {
        MORVIK_adsp_log_write("Ns_interface", __LINE__, 4, 0, "ecns%d:LSTM-Better:%d, %d, %d, %d, %d\n", s->id,
                              s->better_counts[0], s->better_counts[1], s->better_counts[2], s->better_counts[3],
                              s->better_counts[4]);
      }
      for (int16_t& c : s->better_counts) c = 0;
    }
  } else if (s->block_counter >= 5) {
    s->block_counter = 0;
  }
}

void MORVIK_ULMA_NS_run_detect_noise_for_signal(ULMA_NsInst* s, const int16_t* out) {
  if (!s->detect_noisy) return;
  const int32_t N = s->N, L = s->L;
  if (s->nn_enable == 0) {
    std::memcpy(s->cls_out, out, sizeof(int16_t) * static_cast<size_t>(L));
    return;
  }
  float x[ULMA_NS_MAX_N];
  float spectrum[ULMA_NS_MAX_N + 2];
  std::memcpy(spectrum, s->spec_copy, sizeof(float) * static_cast<size_t>(N + 2));
  if (MORVIK_dsp_fft_backward(s->fft, spectrum, x) != 0) return;
  for (int32_t i = 0; i < N; ++i) s->cls_hist[i] += s->win[i] * x[i];
  MORVIK_ULMA_Float2Short(s->cls_hist, s->cls_out, L);
  ShiftLeft(s->cls_hist, N, L);
  for (int32_t i = N - L; i < N; ++i) s->cls_hist[i] = 0.0f;
}

int32_t MORVIK_ULMA_NS_Proc(ULMA_NsInst* s, const int16_t* in, const int16_t* echo_ref, int16_t* out,
                            int16_t /*len*/) {
  if (s->fft == nullptr || s->win == nullptr) return -1;
  const int32_t N = s->N, L = s->L, B = s->B, off = N - L;
  s->frame_counter += 1;
  s->stats[34] = 0;
  for (int32_t i = 0; i < L; ++i) s->in_hist[off + i] = in[i];
  float x[ULMA_NS_MAX_N];
  float X[ULMA_NS_MAX_N + 2];
  for (int32_t i = 0; i < N; ++i) x[i] = s->in_hist[i] * s->win[i];
  if (MORVIK_dsp_fft_forward(s->fft, x, X) != 0) return -1;
  if (s->detect_noisy && s->nn_enable == 1) std::memcpy(s->spec_copy, X, sizeof(float) * static_cast<size_t>(N + 2));
  MORVIK_dsp_fft_PowerSpectrum(X, s->P, N);
  MORVIK_ULMA_NS_run_rnn_process(s, in, s->P);
  if (s->howling) {
    // The frame stops after the neural step; a separate output buffer still
    // receives the input so the caller never reads stale memory.
    if (out != in) std::memcpy(out, in, sizeof(int16_t) * static_cast<size_t>(L));
    return 0;
  }
  MORVIK_ULMA_NoiseSpectrumVarEst(s->P, s->Nz, B, s);
  s->echo_frame_flag = 0;
  if (echo_ref == nullptr) {
    NoiseSuppress(s->P, s->Nz, nullptr, s->pres, s, X, N);
  } else {
    float Y[ULMA_NS_MAX_B];
    if (EchoSpectrum(s, in, echo_ref, Y) != 0) return -1;
    MORVIK_ULMA_ResidualEchoEst(s->P, Y, B, s);
    MORVIK_ULMA_CNG_NoiseEst(s->Psm, s->CN, s->CNmin, &s->cng_counter, B, s);
    NoiseSuppress(s->P, s->Nz, s->R, s->pres, s, X, N);
  }
  if (MORVIK_dsp_fft_backward(s->fft, X, x) != 0) return -1;
  for (int32_t i = 0; i < N; ++i) s->out_ovl[i] += s->win[i] * x[i];
  MORVIK_ULMA_Float2Short(s->out_ovl, out, L);
  MORVIK_ULMA_NS_run_detect_noise_for_signal(s, out);
  ShiftLeft(s->out_ovl, N, L);
  ShiftLeft(s->in_hist, N, L);
  if (echo_ref != nullptr) {
    ShiftLeft(s->echo_hist, N, L);
    ShiftLeft(s->mic_hist, N, L);
  }
  for (int32_t i = off; i < N; ++i) s->out_ovl[i] = 0.0f;
  MORVIK_ULMA_NS_run_rnn_report(s);
  return 0;
}
