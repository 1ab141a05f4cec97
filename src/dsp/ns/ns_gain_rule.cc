// Gain rule of the classic suppressor: an optimally-modified log-spectral-
// amplitude estimator on 24 Bark bands (or on bins), then echo-path limits,
// double talk, low-frequency shaping, the neural minimum, the leak-echo model,
// the improvement figure and comfort noise. Runs once per frame on the
// caller's thread; working arrays live on the stack.
#include <cmath>
#include <cstring>

#include "dsp/base/adsp_log.h"
#include "dsp/ns/ns_inst.h"

namespace {

float Clamp(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }
float Min(float a, float b) { return a < b ? a : b; }
float Max(float a, float b) { return a > b ? a : b; }

// With use_fft set the bins themselves serve as the bands, so this and ToBins become plain copies
// of B values. Otherwise both must pick the same pair of table routines for the frame length,
// since 20 ms frames use their own.
void ToBands(const ULMA_NsInst* s, const float* in, float* out) {
  if (s->use_fft != 0) {
    std::memcpy(out, in, sizeof(float) * static_cast<size_t>(s->B));
    return;
  }
  const MORVIK_ULMA_BandTable* t = s->bands;
  if (s->frame_ms == 20) {
    MORVIK_ULMA_Bin2Bark_Update(in, out, s->B, t->left, t->right, t->left_weight, t->right_weight);
  } else {
    MORVIK_ULMA_Bin2Bark(in, out, s->B, t->left, t->right, t->left_weight, t->right_weight);
  }
}

void ToBins(const ULMA_NsInst* s, const float* bands, float* out) {
  if (s->use_fft != 0) {
    std::memcpy(out, bands, sizeof(float) * static_cast<size_t>(s->B));
    return;
  }
  const MORVIK_ULMA_BandTable* t = s->bands;
  if (s->frame_ms == 20) {
    MORVIK_ULMA_Bark2Bin_Update(out, bands, s->B, t->left, t->right, t->left_weight, t->right_weight);
  } else {
    MORVIK_ULMA_Bark2Bin(out, bands, s->B, t->left, t->right, t->left_weight, t->right_weight);
  }
}

int32_t BinOf(const ULMA_NsInst* s, float hz) { return static_cast<int32_t>(hz * s->N / s->rate + 0.5f); }

// An empty range gives 0, so a caller that caps gains by the result would pull them down to 0.
float MedianRange(const float* g, int32_t from, int32_t to) {
  return to > from ? MORVIK_ULMA_GetMedian(g + from, to - from) : 0.0f;
}

// Peak tracker of the double-talk and low-band powers.
void PeakTrack(float* hat, float v, float floor) {
  // Rises are taken at once and falls are smoothed, quickly near the floor and slowly above it.
  // With a peak of 1000 and a floor of 1, an input of 50 gives 0.2 * 50 + 800 = 810, while 200
  // gives 4 + 980 = 984.
  if (v > *hat) {
    *hat = v;
  } else if (v <= 100.0f * floor) {
    *hat = 0.2f * v + 0.8f * *hat;
  } else {
    *hat = 0.02f * v + 0.98f * *hat;
  }
}

// Edits the bin gains in place and leaves phi and echo_state for the next frame, since
// NoiseSuppress has already used both when it calls this. Gsave must hold the gains as they were
// on entry, because double talk restores them.
void EchoCorrections(ULMA_NsInst* s, const float* P, float* Gk, const float* Gsave) {
  const int32_t B = s->B;
  const int32_t b150 = s->b150, b500p = s->b500p, b4000 = s->b4000;
  const float fl = s->echo_floor_gain;
  // 1. Low-band median cap.
  int32_t low = 0;
  for (int32_t k = b150; k < b500p; ++k) low += Gk[k] < 0.31f;
  // At most two bins may reach 0.31 for the low band to count as suppressed: of 11 bins, 9 must
  // lie below.
  if (low >= (b500p - b150) - 2) {
    const float m1 = MedianRange(Gk, b150, BinOf(s, 1400) + 1);
    const float m2 = MedianRange(Gk, BinOf(s, 3000) + 1, b4000);
    if (m2 < 0.1f) {
      for (int32_t k = 0; k < b4000; ++k) Gk[k] = Min(Gk[k], m1);
    }
  }
  // 2. Near-end-free frames keep the floor above 500 Hz.
  if (s->echo_flag[5]) {
    for (int32_t k = b500p; k < B; ++k) {
      if (Gk[k] < 0.1778f) Gk[k] = Min(Gk[k], s->fb[k]);
    }
  }
  // 3. Low band against high band.
  float L = 0.0f, H = 0.0f;
  for (int32_t k = b150; k < b500p; ++k) L += Gk[k] * Gk[k] * P[k];
  for (int32_t k = b500p; k < b4000; ++k) H += Gk[k] * Gk[k] * P[k];
  L /= Max(1.0f, static_cast<float>(b500p - b150));
  H /= Max(1.0f, static_cast<float>(b4000 - b500p));
  PeakTrack(&s->Lh, L, s->power_floor);
  s->Hh = 0.2f * H + 0.8f * s->Hh;
  // Only when the smoothed upper band carries at least four times (6 dB) the tracked low-band
  // power are the low bins held to their median, so that single bins don't stick out.
  if (s->echo_flag[1] && s->Hh >= 4.0f * s->Lh) {
    const float m = MedianRange(Gk, b150, b500p);
    for (int32_t k = 0; k < b500p; ++k) Gk[k] = Min(Gk[k], m);
  }
  // 4. Double talk.
  float sP = 0.0f, sS = 0.0f;
  for (int32_t k = b150; k < b4000; ++k) {
    sP += P[k];
    sS += Gk[k] * Gk[k] * P[k];
  }
  PeakTrack(&s->Ph, sP, s->power_floor);
  s->Sh = 0.2f * sS + 0.8f * s->Sh;
  // The candidate is 1 while the suppressed power stays within 20 dB of the input peak. With Ph at
  // 1e6, Sh at 2e4 qualifies (1e6 <= 2e6) and Sh at 5e3 does not.
  const int32_t cand = s->Ph <= 100.0f * s->Sh ? 1 : 0;
  // Entering double talk takes two disagreeing frames in a row, leaving it 21 or 11. This reads
  // frames_since_ne before the update below, so it reflects the frames up to the previous one.
  const int32_t limit = s->frames_since_ne < 6 ? 20 : 10;
  if (cand == s->dt_state) {
    s->dt_counter = 0;
  } else {
    s->dt_counter += 1;
    if (s->dt_state == 0 && s->dt_counter >= 2) {
      s->dt_state = 1;
      s->dt_counter = 0;
    } else if (s->dt_state == 1 && s->dt_counter >= limit + 1) {
      s->dt_state = 0;
      s->dt_counter = 0;
    }
  }
  s->frames_since_ne = s->echo_flag[3] ? 0 : s->frames_since_ne + 1;
  // This yields 1.0 outside double talk and 0.8 inside. In the next frame the SNR smoothing factor
  // is then 0.6 or 0.52, and the absence smoothing factor 0.95 or 0.77.
  s->phi = Max(1.0f - s->dt_state, 0.8f);
  // 5. Echo state.
  if (s->dt_state == 0) {
    s->echo_state = 0;
  } else {
    const int32_t top = s->scene == 0 ? b4000 : B;
    // Double talk undoes steps 1 to 3 so that they cannot cut into the talker; in scene 0 the bins
    // from b4000 up keep their corrected gains.
    for (int32_t k = 0; k < top; ++k) Gk[k] = Gsave[k];
    if (s->scene == 0) {
      s->echo_state = 0;
    } else if (s->scene == 1) {
      s->echo_state = s->echo_flag[2] ? 0 : 1;
    } else if (s->scene == 2) {
      s->echo_state = s->echo_flag[2] ? 1 : 2;
    }
  }
  (void)fl;
  // 6. Echo-limit gain.
  for (int32_t k = 0; k < B; ++k) Gk[k] *= s->EG[k];
}

// With the neural path on this runs twice, before and after the neural minimum, and the cuts add
// up. In a 20 ms frame a gain of 1 in bin 0 first becomes 0.01 and then at most 0.003.
void LowShaping(const ULMA_NsInst* s, float* Gk, bool neural) {
  const int32_t B = s->B;
  if (s->frame_ms == 20) {
    if (!neural) {
      for (int32_t k = 0; k < s->b100 && k < B; ++k) Gk[k] = Min(0.31f * Gk[k], 0.01f);
    } else {
      for (int32_t k = 0; k < 3; ++k) Gk[k] = Min(0.3f * Gk[k], 0.01f);
    }
  } else {
    const float cap = neural ? 0.1f : 0.17f;
    const int32_t bins[4] = {0, 1, B - 2, B - 1};
    for (int32_t k : bins) Gk[k] = Min(0.5f * Gk[k], cap);
  }
}

void NeuralCombination(ULMA_NsInst* s, const float* R, float* Gk) {
  const float* g = s->nn_gain;
  const int32_t B = s->B;
  const bool talk = s->echo_flag[3] && !s->echo_flag[1];
  if (g != nullptr) {
    const int32_t lo = BinOf(s, 300) + 1, hi = BinOf(s, 3700);
    float mr = 0.0f, mc = 0.0f;
    int32_t c = 0;
    const int32_t n = hi - lo + 1;
    for (int32_t k = lo; k <= hi; ++k) {
      mr += g[k];
      mc += Gk[k];
      c += g[k] < 0.1f;
    }
    mr /= Max(1.0f, static_cast<float>(n));
    mc /= Max(1.0f, static_cast<float>(n));
    if (talk) s->total_frames += 1;
    // The model counts as better when the classic gains average above -15 dB while the model has
    // more than half of the bins under 0.1 or averages below -25 dB.
    if (mc > 0.1778f && (n < 2 * c || mr < 0.0562f)) {
      // block_counter is advanced by MORVIK_ULMA_NS_run_rnn_report once per 100 frames, so each
      // slot covers one such block until the report clears them.
      s->better_counts[s->block_counter % 5] += 1;
      if (talk) s->lstm_better_frames += 1;
    }
    // Voice-change detector (diagnostic).
    bool ran = false;
    if (talk && mr > 0.1778f && s->vc_enabled) {
      ran = true;
      // Bins 3 to 102 are checked in five groups of 20. One group with more than 14 suppressed
      // bins rejects the frame and restarts the rows, because broad suppression says nothing about
      // a change of voice.
      bool pass = true;
      for (int32_t grp = 0; grp < 5 && pass; ++grp) {
        int32_t marks = 0;
        for (int32_t k = 3 + 20 * grp; k < 23 + 20 * grp; ++k) {
          const int16_t m = k < B && g[k] < 0.1778f ? 1 : 0;
          s->vc_marks[s->vc_row][k] = m;
          marks += m;
        }
        if (marks > 14) {
          s->vc_row = 0;
          pass = false;
        }
      }
      if (pass) {
        s->vc_row = (s->vc_row + 1) % 20;
        if (s->frame_counter > 20) {
          int32_t cols = 0;
          for (int32_t k = 3; k < 103; ++k) {
            bool all = true;
            for (int32_t r = 0; r < 20 && all; ++r) all = s->vc_marks[r][k] != 0;
            cols += all;
          }
          // Counts the bins suppressed in all 20 stored rows. Between 21 and 39 of the 100 is
          // taken as lasting partial suppression; the detector then logs once and switches itself
          // off.
          if (cols >= 21 && cols <= 39) {
            s->vc_enabled = 0;
            s->vc_reenable = 1;
            MORVIK_adsp_log_write("Ns_interface", __LINE__, 4, 0, "ID=%d,voice is changed by LSTM", s->id);
          }
        }
      }
    }
    if (!ran) {
      s->vc_row = 0;
      // While the detector is off no frame runs it, so the count grows with each frame that has
      // neural gains. Starting from 1, it turns the detector back on after 499 of them.
      if (s->vc_reenable > 0 && ++s->vc_reenable >= 500) {
        s->vc_enabled = 1;
        s->vc_reenable = 0;
      }
    }
    for (int32_t k = 0; k < B; ++k) {
      float v = Min(Gk[k], g[k]);
      // Gains under 0.1 drop further to the floor. With a floor of 0.05, a classic gain of 0.4 and
      // a neural gain of 0.08 give 0.05; with a floor of 0.2 the result stays 0.08.
      if (v < 0.1f) v = Min(v, s->gain_floor);
      Gk[k] = v;
    }
  }
  if (R != nullptr) {
    for (int32_t k = s->b500p; k < B; ++k) {
      if (Gk[k] < 0.1f) Gk[k] = Min(Gk[k], s->echo_floor_gain);
    }
  }
  LowShaping(s, Gk, true);
}

// Runs the second model on the power left after the main model's gains. It lowers Gk in the
// current frame and leaves LR, which NoiseSuppress merges into R at the start of the next one.
void LeakEcho(ULMA_NsInst* s, const float* P, const float* R, float* Gk) {
  const int32_t B = s->B;
  if (s->leak_mode > 0 && (R == nullptr || s->frame_ms != 20 || (s->rate != 16000 && s->rate != 32000))) {
    // Nothing in this function raises the mode again, so a single frame without an echo reference
    // already ends leak handling.
    s->leak_mode = -3;
  }
  // LR is cleared before the early returns so that a skipped frame hands no stale echo to the
  // next; LE keeps its history.
  for (int32_t k = 0; k < B; ++k) s->LR[k] = 0.0f;
  if (!(s->leak_mode > 0 && !s->headset && s->music_mode == 0 && s->stats[21] == 0)) return;
  float g[ULMA_NS_MAX_B];
  float Q[ULMA_NS_MAX_B];
  for (int32_t k = 0; k < B; ++k) {
    g[k] = (s->nn_enable >= 1 && s->nn_gain != nullptr) ? s->nn_gain[k] : 1.0f;
    Q[k] = g[k] * g[k] * P[k];
  }
  const float* gl = MORVIK_ulma_nn_ns_calc_gain(s->nn_leak, Q);
  if (gl == nullptr) return;
  const int32_t lo = BinOf(s, 300) + 1, hi = BinOf(s, 3700);
  for (int32_t k = lo; k <= hi; ++k) {
    s->leak_sum1 += gl[k] * gl[k] * Q[k];
    s->leak_sum2 += (1.0f - gl[k]) * (1.0f - gl[k]) * Q[k];
  }
  if (++s->leak_frames >= 50) {
    // Every 50 frames the kept power is compared with the removed power, and blocks at or below
    // -25 dB are counted. The sums restart at 1e-7 rather than 0, which keeps the ratio and its
    // logarithm finite.
    const float r = 10.0f * std::log10(s->leak_sum1 / s->leak_sum2);
    s->leak_frames = 0;
    s->stats[40] += 1;
    if (r <= -25.0f) s->stats[39] += 1;
    const float ratio = static_cast<float>(s->stats[39]) / static_cast<float>(s->stats[40] + 1);
    // The bytes of the float are stored unconverted, so a reader has to copy them back into a
    // float the same way.
    std::memcpy(&s->stats[41], &ratio, sizeof(float));
    s->leak_sum1 = s->leak_sum2 = 1e-7f;
  }
  float G2[ULMA_NS_MAX_B];
  const int32_t top = s->b8000 < B ? s->b8000 : B;
  for (int32_t k = 0; k < top; ++k) G2[k] = gl[k];
  // At 32 kHz the bins from b8000 up take the average leak gain of the 2 * b500p bins starting at
  // b6000. At the other admitted rate any bins left over get 1, meaning no leak removal.
  if (s->rate == 32000) {
    float m = 0.0f;
    const int32_t cnt = 2 * s->b500p;
    for (int32_t j = 0; j < cnt && s->b6000 + j < B; ++j) m += gl[s->b6000 + j];
    m /= Max(1.0f, static_cast<float>(cnt));
    for (int32_t k = top; k < B; ++k) G2[k] = m;
  }
  for (int32_t k = top; k < B && s->rate != 32000; ++k) G2[k] = 1.0f;
  // Voicing from the cepstral peak.
  float spectrum[ULMA_NS_MAX_N + 2];
  float cep[ULMA_NS_MAX_N];
  for (int32_t k = 0; k < B; ++k) {
    // Half the log of the power is the log magnitude, and with zero imaginary parts the inverse
    // transform gives the real cepstrum. The power floor keeps the logarithm finite on silent
    // bins.
    spectrum[2 * k] = 0.5f * std::log(Max(P[k], s->power_floor));
    spectrum[2 * k + 1] = 0.0f;
  }
  bool voiced = false;
  if (MORVIK_dsp_fft_backward(s->fft, spectrum, cep) == 0) {
    float peak = -1e30f;
    // Searches lags for pitches from 300 down to 100 Hz, which at 16 kHz is 53 to 160 samples.
    for (int32_t q = s->rate / 300; q <= s->rate / 100 && q < s->N; ++q) peak = Max(peak, cep[q]);
    voiced = peak > 0.1f;
  }
  const int32_t smoothed = MORVIK_SimpleSmoothFlag_UpdateFlag(&s->voiced_smooth, voiced ? 1 : 0);
  float factor = 1.0f;
  if (s->echo_flag[1]) {
    if (!smoothed || !s->echo_flag[4]) {
      for (int32_t k = 0; k < s->nn_bins; ++k) {
        if (G2[k] < Gk[k]) {
          // G2 is lowered together with Gk, so the leak estimate below also sees the bin as almost
          // fully removed. A leak gain of 0.05 becomes 0.001, while 0.3 is used as it is.
          if (G2[k] < 0.1f) G2[k] = 0.001f;
          Gk[k] = G2[k];
        }
      }
    } else {
      // In voiced frames with echo_flag[4] set, only the upper bins are capped. The zero factor
      // then hands no leak echo on, and setting G2 to 1 afterwards lets LE decay by 2 percent
      // instead of learning from the voice.
      factor = 0.0f;
      for (int32_t k = s->b500p + s->b4000; k < s->nn_bins; ++k) {
        if (G2[k] < Gk[k]) {
          if (G2[k] < 0.1f) G2[k] = 0.01f;
          Gk[k] = G2[k];
        }
      }
      for (int32_t k = 0; k < s->nn_bins; ++k) G2[k] = 1.0f;
    }
  }
  for (int32_t k = 0; k < B; ++k) {
    const float e = g[k] * g[k] * P[k] * (1.0f - G2[k]) * (1.0f - G2[k]);
    s->LE[k] = e > s->LE[k] ? e : 0.98f * s->LE[k] + 0.02f * e;
    s->LR[k] = factor * s->LE[k];
  }
}

void SnrImprovement(ULMA_NsInst* s, const float* P, const float* Gk) {
  if (s->echo_flag[1]) return;
  const int32_t first = s->snr_edges[0];
  const int32_t last = s->snr_edges[s->snr_nsub];
  float mean = 0.0f;
  for (int32_t k = first; k < last; ++k) mean += P[k];
  mean /= Max(1.0f, static_cast<float>(last - first));
  // Only frames whose mean power exceeds 500 times the floor count, so the 100 history entries
  // span 100 loud enough frames and not 100 calls.
  if (!(2.0f * mean > 1000.0f * s->power_floor)) return;
  float x = -1e30f;
  for (int32_t j = 0; j < s->snr_nsub; ++j) {
    float sp = 0.0f, ss = 0.0f;
    for (int32_t k = s->snr_edges[j]; k < s->snr_edges[j + 1]; ++k) {
      sp += P[k];
      ss += Gk[k] * Gk[k] * P[k];
    }
    s->snr_sum_p[j] += sp;
    s->snr_sum_s[j] += ss;
    x = Max(x, 10.0f * std::log10((1e-7f + sp) / (1e-7f + ss)));
  }
  s->snr_hist[s->snr_idx++] = Clamp(x, 0.5f, 30.0f);
  if (s->snr_idx < 100) return;
  float sorted[100];
  MORVIK_ULMA_Sort(s->snr_hist, sorted, 100);
  int32_t pos = static_cast<int32_t>(s->hist_pos * 100.0f);
  pos = pos > 99 ? 99 : (pos < 0 ? 0 : pos);
  float y = -1e30f;
  for (int32_t j = 0; j < s->snr_nsub; ++j) y = Max(y, 10.0f * std::log10(s->snr_sum_p[j] / s->snr_sum_s[j]));
  // Reports the larger of two figures: the best sub-band's ratio over the whole window and the
  // per-frame history value at hist_pos, where 0.5 selects sorted entry 50.
  s->snr_improve = Max(Clamp(y, 0.5f, 30.0f), sorted[pos]);
  for (int32_t j = 0; j < 3; ++j) s->snr_sum_p[j] = s->snr_sum_s[j] = 1e-7f;
  s->snr_idx = 0;
}

void ComfortNoise(ULMA_NsInst* s, const float* P, const float* Gk, float* X) {
  int32_t step;
  // The step scales a 7-bit random number to a table index, reaching at most 508 at 8 kHz, 254 at
  // 16 kHz and 127 above. Other rates return without adding noise.
  switch (s->rate) {
    case 8000: step = 4; break;
    case 16000: step = 2; break;
    case 32000: case 48000: step = 1; break;
    default: return;
  }
  const float t = std::pow(10.0f, s->level / 20.0f);
  for (int32_t k = 1; k <= s->B - 2; ++k) {
    const uint32_t r = s->cn_seed * 69069u + 1u;
    s->cn_seed = r & 0x7fffffffu;
    const int32_t i = static_cast<int32_t>((r >> 24) % 128u) * step;
    if (s->CN[k] <= P[k]) {
      // Noise fills only the gap between the gain and the target level. At a level of -20 the
      // target is 0.1, so a gain of 0.02 and a CN of 10000 give 100 * 0.01 * 0.08 = 0.08; gains
      // from 0.1 up get none.
      const float amp = std::sqrt(s->CN[k]) * 0.01f * Max(t - Gk[k], 0.0f);
      X[2 * k] += amp * s->cos_table[i];
      X[2 * k + 1] += -amp * s->sin_table[i];
    }
  }
}

}  // namespace

// Turns X into the suppressed spectrum in place and writes the band presence to p. R may be null;
// otherwise it can be raised in place by the leak echo. S_prev, phi, LR and echo_state are read as
// the previous frame left them, so the order of the steps matters.
void NoiseSuppress(const float* P, const float* Nz, float* R, float* p, ULMA_NsInst* s, float* X, int32_t /*N*/) {
  const int32_t B = s->B;
  const int32_t nb = s->band_count;
  float Pb[ULMA_NS_MAX_B], Nb[ULMA_NS_MAX_B], Cb[ULMA_NS_MAX_B], Eb[ULMA_NS_MAX_B], D[ULMA_NS_MAX_B];
  float fl[ULMA_NS_MAX_B], G[ULMA_NS_MAX_B], xi[ULMA_NS_MAX_B], q[ULMA_NS_MAX_B], v[ULMA_NS_MAX_B];
  float Gk[ULMA_NS_MAX_B], Gsave[ULMA_NS_MAX_B];
  // 1–2. Band powers and echo.
  ToBands(s, P, Pb);
  ToBands(s, Nz, Nb);
  ToBands(s, s->CN, Cb);
  if (s->stationary == 0) {
    for (int32_t b = 0; b < nb; ++b) Nb[b] = 0.0f;
  }
  if (R == nullptr) {
    for (int32_t b = 0; b < nb; ++b) Eb[b] = 0.0f;
    s->phi = 0.0f;
  } else {
    if (s->leak_mode > 0) {
      for (int32_t k = 0; k < B; ++k) R[k] = Max(R[k], s->LR[k]);
    }
    ToBands(s, R, Eb);
  }
  // The disturbance is capped at the band's own power, so an overestimate cannot push the SNR
  // below about 1.
  for (int32_t b = 0; b < nb; ++b) D[b] = Min(Eb[b] + Nb[b], Pb[b]);
  // 3. Floors.
  float ref;
  if (!s->low_noise_no_echo) {
    const float f = R == nullptr ? s->gain_floor : s->echo_floor_gain;
    for (int32_t b = 0; b < nb; ++b) fl[b] = f;
    ref = R == nullptr ? s->level : -70.0f;
  } else {
    const float Fn = std::pow(10.0f, static_cast<float>(static_cast<int32_t>(s->level)) / 10.0f);
    const float Fe = 2.0f * std::pow(10.0f, static_cast<float>(static_cast<int32_t>(s->echo_floor_level)) / 10.0f);
    float sum = 0.0f;
    for (int32_t b = 0; b < nb; ++b) {
      Cb[b] = Max(Cb[b], 0.1f);
      // A power-weighted mean of the two floors, with echo weighted double: the factor 2 sits in
      // Fe and in the divisor. Without echo it gives Fn, and with equal Cb and Eb a third of Fn
      // plus two thirds of the echo floor.
      const float r = (Cb[b] * Fn + Fe * Eb[b]) / (Cb[b] + 1e-10f + 2.0f * Eb[b]);
      fl[b] = std::sqrt(r);
      sum += r;
    }
    ref = 10.0f * std::log10((sum + 1e-10f) / nb) + 1.0f;
    for (int32_t b = 0; b < nb; ++b) fl[b] = Min(fl[b], s->gain_floor);
  }
  // 4–5. Local presence.
  float lo = -20.0f, hi = -15.0f;
  if ((s->echo_flag[2] || s->echo_frame_flag == 1) && s->echo_state < 2) {
    lo = -15.0f;
    hi = -10.0f;
  }
  const float beta = 0.4f * s->phi + 0.2f;
  // A band whose residual-echo estimate covers all of its input is echo
  // alone by that estimate; the decision-directed term below would still
  // carry the clean speech of the frame before into it, so the first frame
  // of a short gap between a talker's words, filled by a loud echo, came
  // through at the talker's gain (about 20 dB off where the estimate
  // covered every band). While the echo canceller asks (covered_echo_fresh),
  // such a band takes its a priori SNR from this frame alone, in a frame
  // where at least two thirds of the bands are so covered (in a talker's
  // frame the estimate, over-reaching, covers some bands and the talker
  // keeps them).
  bool fresh = false;
  if (R != nullptr && s->covered_echo_fresh) {
    int32_t covered = 0;
    for (int32_t b = 0; b < nb; ++b) covered += Eb[b] >= Pb[b] ? 1 : 0;
    // With 24 bands, 16 covered ones suffice (48 >= 48) and 15 do not.
    fresh = 3 * covered >= 2 * nb;
  }
  float xi_mean = 0.0f;
  for (int32_t b = 0; b < nb; ++b) {
    const float gamma = Max(Pb[b] / (D[b] + 1e-10f), 1.0f);
    const float S = s->S_prev[b];
    // The weight of the current frame grows with the previous clean power. With w0 at 0.1 and S =
    // 3D, alpha is 0.55; for gamma = 2 the SNR becomes 0.55 + 0.45 * 3 = 1.9.
    const float alpha = s->w0 + 0.6f * S / (D[b] + S + 1e-10f);
    float x = (gamma - 1.0f) * alpha + (1.0f - alpha) * S / (D[b] + 1e-10f);
    if (x <= 0.0f || (fresh && Eb[b] >= Pb[b])) x = 1e-5f;
    xi[b] = x;
    v[b] = gamma * x / (1.0f + x);
    s->xi_s[b] = beta * s->xi_s[b] + (1.0f - beta) * x;
    const float z = 10.0f * std::log10(s->xi_s[b] + 1e-10f);
    // Maps the smoothed SNR linearly in dB to 0.1 to 1: between -20 and -15, a value of -17.5
    // gives 0.55.
    q[b] = z <= lo ? 0.1f : (z >= hi ? 1.0f : 0.1f + 0.9f * (z - lo) / (hi - lo));
    xi_mean += s->xi_s[b];
  }
  // 6. Global presence.
  const float m = 10.0f * std::log10(xi_mean / nb);
  // When ref equals level, T0 settles at -10 and the ramp below runs evenly from -10 to -5 dB.
  // With ref at -70 and level at -20 it nears -60, so just above -10 dB the presence already jumps
  // to about 0.9.
  s->T0 = 0.5f * s->T0 + 0.5f * (ref - s->level - 10.0f);
  float pg = m <= -10.0f ? 0.1f : (m > -5.0f ? 1.0f : 0.1f + 0.9f * (m - s->T0) / (-5.0f - s->T0));
  if (s->nn_enable == 1 && s->only_ns > 0) pg = 1.0f;
  // 7. Gains.
  const float beta2 = 0.9f * s->phi + 0.05f;
  for (int32_t b = 0; b < nb; ++b) {
    const float qb = (s->nn_enable == 1 && b <= s->nn_low_band) ? q[b] : pg * q[b];
    float a = Min(1.0f - qb, 0.998f);
    s->A_abs[b] = beta2 * s->A_abs[b] + (1.0f - beta2) * a;
    // Taking the maximum lets absence rise at once and fall slowly. With beta2 at 0.95, a stored
    // 0.8 and a new 0.2 give 0.77.
    a = Max(s->A_abs[b], a);
    p[b] = a < 0.9f ? (1.0f - a) / ((1.0f - a) + a * (1.0f + xi[b]) * std::exp(-v[b])) : 0.001f;
    const float gh1 = xi[b] / (1.0f + xi[b]) * MORVIK_ULMA_exp_expint(v[b]);
    G[b] = Min(Max(p[b] * gh1 + (1.0f - p[b]) * fl[b], fl[b]), 1.0f);
  }
  // 8. Bin floor.
  if (!s->low_noise_no_echo) {
    for (int32_t k = 0; k < B; ++k) s->fb[k] = s->echo_floor_gain;
  } else {
    ToBins(s, fl, s->fb);
  }
  // 9–10. Next-frame clean power and band passes.
  int32_t npass = 0;
  for (int32_t b = 0; b < nb; ++b) {
    // Stored before the echo limits and the neural minimum, so those later cuts do not feed back
    // into the next frame's SNR.
    s->S_prev[b] = G[b] * G[b] * Pb[b];
    npass += G[b] >= 0.1f;
  }
  if (R != nullptr) {
    for (int32_t b = s->nn_low_band + 1; b < nb; ++b) {
      if (G[b] < 0.01778f) G[b] = Min(G[b], s->low_noise_no_echo ? fl[b] : s->echo_floor_gain);
    }
    if (npass < s->min_pass) {
      for (int32_t b = 0; b < nb; ++b) G[b] = fl[b];
    }
    if (s->rate > 16000) {
      float mg = 0.0f, mp = 0.0f;
      for (int32_t b = s->cap_lo; b < s->cap_hi && b < nb; ++b) {
        mg += G[b];
        mp += p[b];
      }
      // The divisor takes cap_lo to cap_hi as three bands wide; changing that range means changing
      // it here too.
      mg /= 3.0f;
      mp /= 3.0f;
      const float t = Min(std::pow(10.0f, -s->erle / 20.0f), 1.0f);
      // Low presence and high ERLE tighten the cap on the upper bands. With mg 0.8, mp 0.5 and an
      // ERLE of 20 dB (t = 0.1) it is 0.4 + 0.04 = 0.44. The cap can push bands below 0.1, hence
      // the second count.
      const float cap = mp * mg + (1.0f - mp) * mg * t;
      for (int32_t b = s->cap_hi; b < nb; ++b) G[b] = Min(G[b], cap);
      npass = 0;
      for (int32_t b = 0; b < nb; ++b) npass += G[b] >= 0.1f;
      if (npass < s->min_pass) {
        for (int32_t b = 0; b < nb; ++b) G[b] = fl[b];
      }
    }
  }
  // 11. Bin gains.
  ToBins(s, G, Gk);
  // The copy for MORVIK_ULMA_NS_run_detect_noise_for_signal gets the classic gains alone, before
  // echo corrections, shaping and the neural minimum.
  if (s->detect_noisy && s->nn_enable == 1) MORVIK_ULMA_MultiByGain(s->spec_copy, Gk, nullptr, B);
  std::memcpy(Gsave, Gk, sizeof(float) * static_cast<size_t>(B));
  // 12–13.
  if (R != nullptr) EchoCorrections(s, P, Gk, Gsave);
  LowShaping(s, Gk, false);
  // 14–15.
  if (s->nn_enable == 1) NeuralCombination(s, R, Gk);
  if (s->nn_leak != nullptr) LeakEcho(s, P, R, Gk);
  // 16.
  SnrImprovement(s, P, Gk);
  // The echo canceller's cap on the call's first echo.
  if (s->start_cap_bands > 0) {
    for (int32_t k = 0; k < B; ++k) {
      // Converts the bin to Hz and then to a cap band: bin 40 at 16 kHz with N = 640 is 1000 Hz,
      // band 2 for 500 Hz bands. Bins beyond the last band share its cap.
      int32_t b = static_cast<int32_t>(static_cast<int64_t>(k) * s->rate / (static_cast<int64_t>(s->N) * s->start_cap_hz));
      if (b >= s->start_cap_bands) b = s->start_cap_bands - 1;
      Gk[k] = Min(Gk[k], s->start_cap[b]);
    }
  }
  // 17.
  if (R == nullptr) {
    MORVIK_ULMA_MultiByGain(X, Gk, nullptr, B);
    return;
  }
  if (s->music_mode == 0 && s->taper_switch > 0 && s->policy != -4 && s->rate > 16000) {
    const int32_t ts = BinOf(s, 8000) - 1;
    const int32_t te = BinOf(s, 12000) - 1;
    for (int32_t k = ts; k < te && k < B; ++k) Gk[k] = Max(Gk[k] * s->taper[k], s->echo_floor_gain);
  }
  MORVIK_ULMA_MultiByGain(X, Gk, nullptr, B);
  // Added after the gains are applied, otherwise the noise would be suppressed along with the
  // signal.
  ComfortNoise(s, P, Gk, X);
}
