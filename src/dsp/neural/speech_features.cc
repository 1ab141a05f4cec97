/*
 * Computes the signal features for the neural suppressor and rebuilds audio from its spectrum. For
 * each 640-sample hop the 32 kHz path windows and transforms a 1024-sample frame, finds the pitch
 * period on a half-rate whitened copy, transforms the frame one period earlier, and condenses both
 * spectra into band energies, correlations and cepstra. The pitch filter and the synthesis then
 * work on the same spectrum. The denoise state carries sample history, last pitch and cepstra from
 * hop to hop, so hops must arrive in order, with one state per stream. Most kernels take their
 * band table and sizes as arguments.
 */
#include "dsp/neural/speech_features.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kBands32 = MORVIK_EBAND5MS_COUNT;

float Square(float x) { return x * x; }

// Forms two candidates' offset from three neighbouring correlations.
int32_t ParabolicOffset(float a, float b, float c) {
  // Moves one step towards a neighbour that is nearly as high as the centre. For 1, 2, 1.9 the
  // rise 0.9 exceeds 0.7 * 1, so the result is 1; for 1, 2, 1 it is 0.
  if ((c - a) > 0.7f * (b - a)) return 1;
  if ((a - c) > 0.7f * (b - c)) return -1;
  return 0;
}

void BuildCommonTables(MORVIK_ulma_common_tables* common) {
  // The flag must start at 0, as it does in a zeroed state; later calls then return at once.
  if (common->init != 0) return;
  MORVIK_ulma_compute_window(384, 1024, common->window);
  MORVIK_ulma_build_dct(common->dct_table, kBands32);
  common->init = 1;
}

}  // namespace

extern "C" {

// Band edges as bin numbers. At 32 kHz with 1024 points a bin is 31.25 Hz, so the first bands are
// 125 Hz apart and the last edge is 16 kHz. Values must rise, and the last one is the highest bin
// the spectrum buffers hold.
const int16_t eband5ms[MORVIK_EBAND5MS_COUNT] = {0,   4,   8,   12,  16,  20,  24,  28,  32,  36,
                                                  40,  48,  56,  64,  72,  84,  96,  112, 128, 148,
                                                  172, 200, 232, 268, 308, 352, 400, 452, 512};
const int16_t eband5ms_16k[MORVIK_EBAND5MS_16K_COUNT] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,  11,  12,  13,  14,  15,  16,  17,  18,
    19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29,  30,  31,  32,  34,  36,  38,  40,  42,
    44, 46, 48, 56, 64, 72, 80, 92, 104, 116, 128, 144, 160, 176, 192, 208, 232, 256};
const int16_t eband5ms_32k_ios[MORVIK_EBAND5MS_32K_IOS_COUNT] = {
    0,  2,  4,  6,  8,  10, 12, 14, 16, 18,  20,  22,  24,  26,  28,  30,
    32, 34, 36, 38, 40, 42, 44, 46, 48, 50,  52,  54,  56,  58,  60,  62,
    64, 72, 84, 96, 112, 128, 148, 172, 200, 232, 268, 308, 352, 400, 452, 512};
const int16_t eband5ms_gru_micoff[MORVIK_EBAND5MS_GRU_COUNT] = {
    0, 4, 8, 12, 16, 20, 24, 28, 32, 40, 48, 56, 64, 72, 80, 92, 104, 120, 136, 156, 180, 204, 228, 256};
const int16_t eband5ms_gru_howling[MORVIK_EBAND5MS_GRU_COUNT] = {
    0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 52, 60, 68, 76, 88, 104, 120, 140, 164, 192, 224, 256};

// ---- correlation kernels ----

void MORVIK_xcorr_kernel_gru32k(const float* x, const float* y, float sum[4], int32_t len) {
  // Adds to sum without clearing it, so the caller zeroes it first. It reads y up to index len +
  // 2.
  for (int32_t j = 0; j < len; ++j) {
    const float xj = x[j];
    sum[0] += xj * y[j];
    sum[1] += xj * y[j + 1];
    sum[2] += xj * y[j + 2];
    sum[3] += xj * y[j + 3];
  }
}

float MORVIK_celt_inner_prod_gru32k(const float* x, const float* y, int32_t n) {
  float xy = 0.0f;
  for (int32_t i = 0; i < n; ++i) xy += x[i] * y[i];
  return xy;
}

void MORVIK_dual_inner_prod_gru32k(const float* x, const float* y1, const float* y2, int32_t n,
                                   float* xy1, float* xy2) {
  float a = 0.0f;
  float b = 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    a += x[i] * y1[i];
    b += x[i] * y2[i];
  }
  *xy1 = a;
  *xy2 = b;
}

void MORVIK_celt_pitch_xcorr_gru32k(const float* x, const float* y, float* xcorr, int32_t len,
                                    int32_t max_pitch) {
  int32_t i = 0;
  // Lags go four at a time, and the loop after it takes the remainder: with 98 lags, 96 here and 2
  // there. Both stay within len + max_pitch - 1 values of y.
  for (; i + 3 < max_pitch; i += 4) {
    float sum[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    MORVIK_xcorr_kernel_gru32k(x, y + i, sum, len);
    for (int k = 0; k < 4; ++k) xcorr[i + k] = sum[k];
  }
  for (; i < max_pitch; ++i) xcorr[i] = MORVIK_celt_inner_prod_gru32k(x, y + i, len);
}

// Levinson-Durbin recursion: solves for the prediction coefficients one order at a time from order
// + 1 autocorrelation values.
void MORVIK_celt_lpc_gru32k(float* lpc, const float* ac, int32_t order) {
  float error = ac[0];
  std::memset(lpc, 0, sizeof(float) * static_cast<size_t>(order));
  // Silence leaves all coefficients zero and avoids dividing by a zero error below.
  if (ac[0] == 0.0f) return;
  for (int32_t i = 0; i < order; ++i) {
    float rr = 0.0f;
    for (int32_t j = 0; j < i; ++j) rr += lpc[j] * ac[i - j];
    rr += ac[i + 1];
    // The reflection coefficient of this order. For ac = 1, 0.5 it is -0.5, and the error falls to
    // 1 - 0.25 = 0.75.
    const float r = -rr / error;
    lpc[i] = r;
    // Updates the lower coefficients in place from both ends at once; both old values must be read
    // before either is written. At an odd i the middle one pairs with itself.
    for (int32_t j = 0; j < (i + 1) >> 1; ++j) {
      const float t1 = lpc[j];
      const float t2 = lpc[i - 1 - j];
      lpc[j] = t1 + r * t2;
      lpc[i - 1 - j] = t2 + r * t1;
    }
    error = error - r * r * error;
    // Stops once 99.9 % of the energy is predicted. Higher coefficients keep the zero set above.
    if (error < 0.001f * ac[0]) break;
  }
}

// Writes lag + 1 values. The unnamed window and overlap arguments are ignored; tapering is done by
// MORVIK_ulma_celt_autocorr.
void MORVIK_celt_autocorr_gru32k(const float* x, float* ac, const float*, int32_t, int32_t lag,
                                 int32_t n) {
  for (int32_t k = 0; k <= lag; ++k) {
    float d = 0.0f;
    for (int32_t i = k; i < n; ++i) d += x[i] * x[i - k];
    ac[k] = d;
  }
}

void MORVIK_celt_fir5_gru32k(const float* x, const float* num, float* y, int32_t n, float* mem) {
  float m0 = mem[0], m1 = mem[1], m2 = mem[2], m3 = mem[3], m4 = mem[4];
  for (int32_t i = 0; i < n; ++i) {
    // The input is saved before y is written, so x and y may be the same buffer, as the pitch
    // downsampler uses it.
    const float xi = x[i];
    const float sum = xi + num[0] * m0 + num[1] * m1 + num[2] * m2 + num[3] * m3 + num[4] * m4;
    m4 = m3;
    m3 = m2;
    m2 = m1;
    m1 = m0;
    m0 = xi;
    y[i] = sum;
  }
  mem[0] = m0;
  mem[1] = m1;
  mem[2] = m2;
  mem[3] = m3;
  mem[4] = m4;
}

void MORVIK_find_best_pitch_gru32k(const float* xcorr, const float* y, int32_t len,
                                   int32_t max_pitch, int32_t* best_pitch) {
  // Starting at 1 keeps the energy above zero, so silence needs no special case.
  float syy = 1.0f;
  float best_num[2] = {-1.0f, -1.0f};
  float best_den[2] = {0.0f, 0.0f};
  // These stand when no lag has a positive correlation.
  best_pitch[0] = 0;
  best_pitch[1] = 1;
  for (int32_t j = 0; j < len; ++j) syy += y[j] * y[j];
  for (int32_t i = 0; i < max_pitch; ++i) {
    if (xcorr[i] > 0.0f) {
      // Scaled down before squaring to keep the square within float range: a correlation of 1e12
      // becomes 1.
      const float v = xcorr[i] * 1e-12f;
      const float num = v * v;
      // Compares num / energy of two lags by cross-multiplying, which avoids a division. The
      // second best is tested first, since a lag that cannot beat it cannot beat the best either.
      // The starting values -1 and 0 let the first positive lag win.
      if (num * best_den[1] > best_num[1] * syy) {
        if (num * best_den[0] > best_num[0] * syy) {
          best_num[1] = best_num[0];
          best_den[1] = best_den[0];
          best_pitch[1] = best_pitch[0];
          best_num[0] = num;
          best_den[0] = syy;
          best_pitch[0] = i;
        } else {
          best_num[1] = num;
          best_den[1] = syy;
          best_pitch[1] = i;
        }
      }
    }
    // Slides the energy window one sample on, so y must hold len + max_pitch values. The clamp
    // below stops rounding from driving the energy to zero or less.
    syy += y[i + len] * y[i + len] - y[i] * y[i];
    if (syy < 1.0f) syy = 1.0f;
  }
}

void MORVIK_ulma_gru32k_pitch_downsample(const float* x, float* x_lp, int32_t len) {
  const int32_t half = len >> 1;
  for (int32_t i = 1; i < half; ++i) {
    // Low-pass with weights 1/4, 1/2, 1/4 before keeping every second sample. Sample 0 has no left
    // neighbour and is formed separately.
    x_lp[i] = 0.5f * (0.5f * (x[2 * i - 1] + x[2 * i + 1]) + x[2 * i]);
  }
  x_lp[0] = 0.5f * (0.5f * x[1] + x[0]);
  float ac[5];
  MORVIK_celt_autocorr_gru32k(x_lp, ac, nullptr, 0, 4, half);
  // A small lift of lag 0 and a taper of the others, about 0.1 % at lag 4, keep the recursion
  // below well conditioned.
  ac[0] *= 1.0001f;
  for (int k = 1; k <= 4; ++k) ac[k] -= ac[k] * (0.008f * k) * (0.008f * k);
  float lpc[4];
  MORVIK_celt_lpc_gru32k(lpc, ac, 4);
  float tmp = 1.0f;
  for (int k = 0; k < 4; ++k) {
    tmp *= 0.9f;
    // Shrinks the coefficients by 0.9, 0.81, 0.729 and 0.6561, which softens the whitening filter.
    lpc[k] *= tmp;
  }
  const float c1 = 0.8f;
  // The product of the four-tap predictor and the one-tap filter 1 + 0.8 z^-1, hence five taps.
  const float lpc2[5] = {lpc[0] + c1, lpc[1] + c1 * lpc[0], lpc[2] + c1 * lpc[1],
                         lpc[3] + c1 * lpc[2], c1 * lpc[3]};
  float mem[5] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  MORVIK_celt_fir5_gru32k(x_lp, lpc2, x_lp, half, mem);
}

void MORVIK_ulma_gru32k_band_corr(const int16_t* table, const float* X, const float* P, float* out,
                                  int32_t bands) {
  std::memset(out, 0, sizeof(float) * static_cast<size_t>(bands));
  for (int32_t i = 0; i + 1 < bands; ++i) {
    // Shares each bin between the two edges around it. With edges 4 and 8, bin 5 gives 75 % to the
    // lower band and 25 % to the upper. Passing the same spectrum twice yields energies. The bin
    // at the last edge is not counted.
    const int32_t size = table[i + 1] - table[i];
    for (int32_t j = 0; j < size; ++j) {
      const float frac = static_cast<float>(j) / static_cast<float>(size);
      const int32_t k = table[i] + j;
      const float t = X[2 * k] * P[2 * k] + X[2 * k + 1] * P[2 * k + 1];
      out[i] += (1.0f - frac) * t;
      out[i + 1] += frac * t;
    }
  }
  // The first and last bands have a slope on one side alone, so they are doubled to match the
  // others.
  out[0] *= 2.0f;
  out[bands - 1] *= 2.0f;
}

// ---- shared steps ----

void MORVIK_ulma_interp_band_gain(const int16_t* table, int32_t bands, int32_t bins, float* gains,
                                  const float* band_gains) {
  // Bins from the last edge upwards are not reached by the loop and keep this zero; with eband5ms
  // that is bin 512.
  std::memset(gains, 0, sizeof(float) * static_cast<size_t>(bins));
  for (int32_t i = 0; i + 1 < bands; ++i) {
    const int32_t size = table[i + 1] - table[i];
    for (int32_t j = 0; j < size; ++j) {
      const float frac = static_cast<float>(j) / static_cast<float>(size);
      // With gains 1 and 0.5 at edges 4 and 8, bin 6 gets 0.75.
      gains[table[i] + j] = (1.0f - frac) * band_gains[i] + frac * band_gains[i + 1];
    }
  }
}

void MORVIK_ulma_build_dct(float* dct_table, int32_t bands) {
  for (int32_t i = 0; i < bands; ++i) {
    for (int32_t j = 0; j < bands; ++j) {
      double v = std::cos((i + 0.5) * j * kPi / bands);
      // Together with the sqrt(2 / bands) in MORVIK_ulma_dct_n this makes the transform
      // orthonormal. Rows are input bands and columns are coefficients.
      if (j == 0) v *= std::sqrt(0.5);
      dct_table[i * bands + j] = static_cast<float>(v);
    }
  }
}

void MORVIK_ulma_dct_n(const float* dct_table, int32_t bands, float* out, const float* in) {
  const float scale = static_cast<float>(std::sqrt(2.0 / bands));
  for (int32_t i = 0; i < bands; ++i) {
    float sum = 0.0f;
    // Out must not overlap in, because the whole input is read again for each coefficient. A
    // constant 1 over 29 bands gives sqrt(29), about 5.39, in out[0] and zero elsewhere, up to
    // rounding.
    for (int32_t j = 0; j < bands; ++j) sum += in[j] * dct_table[j * bands + i];
    out[i] = sum * scale;
  }
}

void MORVIK_ulma_pitch_filter_n(const int16_t* table, int32_t bands, int32_t bins, float* X,
                                const float* P, const float* Ex, const float* Ep,
                                const float* Exp, const float* g, float* scratch) {
  // Scratch holds bins + bands floats: the per-bin curve first, then the per-band values.
  float* rf = scratch;
  float* r = scratch + bins;
  for (int32_t i = 0; i < bands; ++i) {
    float v;
    // A band more strongly correlated with its pitch than its gain gets the full pitch copy.
    // Otherwise the share falls as the gain rises: a correlation of 0.5 and a gain of 0.8 give
    // 0.09 / 0.481 = 0.19, whose root is 0.43.
    if (Exp[i] > g[i]) {
      v = 1.0f;
    } else {
      v = Square(Exp[i]) * (1.0f - Square(g[i])) /
          (0.001f + Square(g[i]) * (1.0f - Square(Exp[i])));
    }
    // The clamp comes before the root, so a slightly negative value from rounding cannot turn into
    // NaN.
    v = std::sqrt(std::fmin(1.0f, std::fmax(0.0f, v)));
    // Brings the delayed spectrum to the level of the current band; the 1e-8 covers a band with no
    // pitch energy.
    r[i] = v * static_cast<float>(std::sqrt(static_cast<double>(Ex[i]) / (1e-8 + Ep[i])));
  }
  MORVIK_ulma_interp_band_gain(table, bands, bins, rf, r);
  for (int32_t k = 0; k < bins; ++k) {
    X[2 * k] += rf[k] * P[2 * k];
    X[2 * k + 1] += rf[k] * P[2 * k + 1];
  }
  // Adding the pitch copy raised the energy. It is measured again here, and the second pass scales
  // the bands back towards Ex, so the filter changes the balance inside a band more than its
  // level.
  MORVIK_ulma_gru32k_band_corr(table, X, X, r, bands);
  for (int32_t i = 0; i < bands; ++i) {
    r[i] = static_cast<float>(std::sqrt(static_cast<double>(Ex[i]) / (1e-8 + r[i])));
  }
  MORVIK_ulma_interp_band_gain(table, bands, bins, rf, r);
  for (int32_t k = 0; k < bins; ++k) {
    X[2 * k] *= rf[k];
    X[2 * k + 1] *= rf[k];
  }
}

void MORVIK_ulma_cepstral_features(const float* dct_table, int32_t bands, const float* Ex,
                                   float* ring, int32_t* idx, float* log_bands, float* features) {
  float log_max = -2.0f;
  float follow = -2.0f;
  for (int32_t i = 0; i < bands; ++i) {
    float l = static_cast<float>(std::log10(static_cast<double>(Ex[i]) + 0.01));
    // Limits how far a band may fall: at most 7 below the loudest so far and 1.5 below the
    // decaying follower. After a band at 3, the next is held at 1.5 or more and the one after that
    // at 0 or more. Near-empty bands thus cannot dominate the cepstrum.
    l = std::fmax(log_max - 7.0f, std::fmax(follow - 1.5f, l));
    log_bands[i] = l;
    log_max = std::fmax(log_max, l);
    follow = std::fmax(follow - 1.5f, l);
  }
  MORVIK_ulma_dct_n(dct_table, bands, features, log_bands);
  // Fixed offsets that belong to the feature scale the model receives, so changing them changes
  // its input.
  features[0] -= 12.0f;
  features[1] -= 4.0f;
  float* c0 = ring + static_cast<int64_t>(*idx) * bands;
  // The ring length is added before the modulo so that the index stays non-negative when idx is 0
  // or 1.
  const float* c1 = ring + static_cast<int64_t>((*idx + MORVIK_CEPS_MEM - 1) % MORVIK_CEPS_MEM) * bands;
  const float* c2 = ring + static_cast<int64_t>((*idx + MORVIK_CEPS_MEM - 2) % MORVIK_CEPS_MEM) * bands;
  // The plain cepstrum must be stored before the loop below overwrites the first features with
  // sums over time.
  std::memcpy(c0, features, sizeof(float) * static_cast<size_t>(bands));
  *idx = (*idx + 1) % MORVIK_CEPS_MEM;
  for (int32_t i = 0; i < MORVIK_NB_DELTA_CEPS; ++i) {
    // Sum, first difference and second difference over three hops. A coefficient steady at 2 gives
    // 6, 0 and 0.
    features[i] = c0[i] + c1[i] + c2[i];
    features[bands + i] = c0[i] - c2[i];
    features[bands + MORVIK_NB_DELTA_CEPS + i] = c0[i] - 2.0f * c1[i] + c2[i];
  }
  float variability = 0.0f;
  for (int32_t i = 0; i < MORVIK_CEPS_MEM; ++i) {
    float min_dist = 1e15f;
    for (int32_t j = 0; j < MORVIK_CEPS_MEM; ++j) {
      // For each stored hop, takes the squared distance to its nearest other hop. The mean of
      // these is low for a steady sound; if all rows are equal the feature is -2.1.
      if (i == j) continue;
      float dist = 0.0f;
      for (int32_t k = 0; k < bands; ++k) {
        const float d = ring[i * bands + k] - ring[j * bands + k];
        dist += d * d;
      }
      min_dist = std::fmin(min_dist, dist);
    }
    variability += min_dist;
  }
  features[bands + 3 * MORVIK_NB_DELTA_CEPS + 1] = variability / MORVIK_CEPS_MEM - 2.1f;
}

void MORVIK_ulma_pitch_features(const float* dct_table, int32_t bands, const float* Exp,
                                int32_t period, float* band_scratch, float* features) {
  MORVIK_ulma_dct_n(dct_table, bands, band_scratch, Exp);
  // This block, the period and the variability lie behind the cepstral deltas, so the pitch and
  // cepstral steps fill separate slots of the feature vector.
  float* pitch = features + bands + 2 * MORVIK_NB_DELTA_CEPS;
  for (int32_t i = 0; i < MORVIK_NB_DELTA_CEPS; ++i) pitch[i] = band_scratch[i];
  pitch[0] -= 1.3f;
  pitch[1] -= 0.9f;
  // Centres and scales the period: 300 samples give 0, 40 give -2.6 and 512 give 2.12.
  features[bands + 3 * MORVIK_NB_DELTA_CEPS] = 0.01f * static_cast<float>(period - 300);
}

// ---- pitch ----

void MORVIK_ulma_pitch_search(const float* x_lp, const float* y, int32_t len, int32_t max_pitch,
                              int32_t* pitch, MORVIK_pitch_scratch* s) {
  const int32_t lag = len + max_pitch;
  // First pass at quarter rate: both half-rate signals lose every second sample, which cuts the
  // lags and the length of each correlation. For 640 and 392 that is 98 lags over 160 samples.
  for (int32_t j = 0; j < len >> 2; ++j) s->x4[j] = x_lp[2 * j];
  for (int32_t j = 0; j < lag >> 2; ++j) s->y4[j] = y[2 * j];
  int32_t best[2];
  MORVIK_celt_pitch_xcorr_gru32k(s->x4, s->y4, s->xcorr, len >> 2, max_pitch >> 2);
  MORVIK_find_best_pitch_gru32k(s->xcorr, s->y4, len >> 2, max_pitch >> 2, best);
  for (int32_t i = 0; i < max_pitch >> 1; ++i) {
    s->xcorr[i] = 0.0f;
    // The second pass, at half rate, correlates just within two lags of either coarse candidate.
    // Skipped lags stay 0, and the best-pitch search ignores values that are not positive.
    if (std::abs(i - 2 * best[0]) > 2 && std::abs(i - 2 * best[1]) > 2) continue;
    const float sum = MORVIK_celt_inner_prod_gru32k(x_lp, y + i, len >> 1);
    s->xcorr[i] = std::fmax(-1.0f, sum);
  }
  MORVIK_find_best_pitch_gru32k(s->xcorr, y, len >> 1, max_pitch >> 1, best);
  int32_t offset = 0;
  // The lags at both ends lack a neighbour, so they get no refinement.
  if (best[0] > 0 && best[0] < (max_pitch >> 1) - 1) {
    offset = ParabolicOffset(s->xcorr[best[0] - 1], s->xcorr[best[0]], s->xcorr[best[0] + 1]);
  }
  *pitch = 2 * best[0] - offset;
}

float MORVIK_ulma_remove_doubling(const float* x_in, int32_t max_period, int32_t min_period,
                                  int32_t n, int32_t* period, int32_t prev_period,
                                  MORVIK_pitch_scratch* s, float prev_gain) {
  // For divisor k, the multiple of t0 / k that is checked as well. A true period must also
  // correlate there; entries 0 and 1 are not used and k = 2 has its own rule.
  static const int32_t kSecondCheck[16] = {0, 0, 3, 2, 3, 2, 5, 2, 3, 2, 3, 2, 5, 2, 3, 2};
  const int32_t min_period0 = min_period;
  // The signal is at half rate, so all lengths are halved here and the result is doubled at the
  // end.
  max_period /= 2;
  min_period /= 2;
  int32_t t0 = *period / 2;
  prev_period /= 2;
  n /= 2;
  const float* x = x_in + max_period;
  // Stopping one short of the maximum leaves room for lag t + 1 in the final refinement.
  if (t0 >= max_period) t0 = max_period - 1;
  if (t0 < 0) t0 = 0;
  int32_t t = t0;
  float xx;
  float xy;
  MORVIK_dual_inner_prod_gru32k(x, x, x - t0, n, &xx, &xy);
  float* yy_lookup = s->yy;
  yy_lookup[0] = xx;
  float yy = xx;
  for (int32_t i = 1; i <= max_period; ++i) {
    // Gets the energy of each delayed window from the one before by adding the sample that enters
    // and removing the one that leaves. The table needs max_period + 1 entries.
    yy = yy + x[-i] * x[-i] - x[n - i] * x[n - i];
    yy_lookup[i] = std::fmax(0.0f, yy);
  }
  yy = yy_lookup[t0];
  float best_xy = xy;
  float best_yy = yy;
  const float g0 = xy / std::sqrt(1.0f + xx * yy);
  float g = g0;
  for (int32_t k = 2; k <= 15; ++k) {
    // t0 / k rounded to nearest: t0 = 100 and k = 3 give 33, and the second check is at 67, two
    // thirds of t0. Candidates shrink as k grows, so the first one below the minimum ends the
    // loop.
    const int32_t t1 = (2 * t0 + k) / (2 * k);
    if (t1 < min_period) break;
    int32_t t1b;
    if (k == 2) {
      // For half the period the check is at one and a half periods, or at t0 itself when that
      // would reach beyond the history.
      t1b = (t1 + t0 > max_period) ? t0 : t0 + t1;
    } else {
      t1b = (2 * kSecondCheck[k] * t0 + k) / (2 * k);
    }
    float xy1;
    float xy2;
    MORVIK_dual_inner_prod_gru32k(x, x - t1, x - t1b, n, &xy1, &xy2);
    const float xy_k = 0.5f * (xy1 + xy2);
    const float yy_k = 0.5f * (yy_lookup[t1] + yy_lookup[t1b]);
    const float g1 = xy_k / std::sqrt(1.0f + xx * yy_k);
    float cont;
    // A candidate close to the last hop's period gets a lower threshold, which keeps the pitch
    // from jumping between multiples.
    if (std::abs(t1 - prev_period) <= 1) {
      cont = prev_gain;
    } else if (std::abs(t1 - prev_period) <= 2 && 5 * k * k < t0) {
      cont = 0.5f * prev_gain;
    } else {
      cont = 0.0f;
    }
    float thresh = std::fmax(0.3f, 0.7f * g0 - cont);
    // Short periods need stronger evidence. With g0 = 0.8 and no continuity the threshold is 0.68
    // instead of 0.56.
    if (t1 < 3 * min_period) thresh = std::fmax(0.4f, 0.85f * g0 - cont);
    // The threshold rests on g0 and not on the best so far, so a later, shorter candidate that
    // passes replaces an earlier one.
    if (g1 > thresh) {
      best_xy = xy_k;
      best_yy = yy_k;
      t = t1;
      g = g1;
    }
  }
  best_xy = std::fmax(0.0f, best_xy);
  // The gain of predicting the frame from its delayed copy, held within 0 to 1 and then capped by
  // the normalised correlation below.
  float pg = (best_yy <= best_xy) ? 1.0f : best_xy / (best_yy + 1.0f);
  float xc[3];
  for (int32_t k = 0; k < 3; ++k) xc[k] = MORVIK_celt_inner_prod_gru32k(x, x - (t + k - 1), n);
  const int32_t offset = ParabolicOffset(xc[0], xc[1], xc[2]);
  if (pg > g) pg = g;
  *period = 2 * t + offset;
  if (*period < min_period0) *period = min_period0;
  return pg;
}

// ---- 32 kHz family ----

void MORVIK_ulma_compute_window(int32_t overlap, int32_t n, float* w) {
  for (int32_t i = 0; i < n; ++i) {
    double v = 1.0;
    if (i < overlap) {
      // Equals sin(pi * i / (2 * overlap)). The squares of the falling and rising slopes sum to 1
      // where frames overlap, so windowing in both analysis and synthesis leaves the level
      // unchanged.
      v = std::sqrt(0.5 * (1.0 - std::cos(kPi * i / overlap)));
    } else if (i >= n - overlap) {
      v = std::sqrt(0.5 * (1.0 - std::cos(kPi * (n - i) / overlap)));
    }
    w[i] = static_cast<float>(v);
  }
}

// The unnamed argument is ignored and the shared table is used, so n must not exceed its 1024
// values.
void MORVIK_ulma_apply_window(float* x, const float*, int32_t n, MORVIK_ulma_common_tables* common) {
  BuildCommonTables(common);
  for (int32_t i = 0; i < n; ++i) x[i] *= common->window[i];
}

void ulma_dct(float* out, const float* in, MORVIK_ulma_common_tables* common) {
  BuildCommonTables(common);
  MORVIK_ulma_dct_n(common->dct_table, kBands32, out, in);
}

void MORVIK_ulma_band_energy(float* out, const float* X) {
  MORVIK_ulma_gru32k_band_corr(eband5ms, X, X, out, kBands32);
}

void MORVIK_ulma_band_corr(float* out, const float* X, const float* P) {
  MORVIK_ulma_gru32k_band_corr(eband5ms, X, P, out, kBands32);
}

void MORVIK_ulma_pitch_downsample(const float* const* x, float* x_lp, int32_t len, int32_t channels,
                                  float* scratch) {
  MORVIK_ulma_gru32k_pitch_downsample(x[0], x_lp, len);
  if (channels == 2 && scratch != nullptr) {
    // The second channel's decimated signal is added before whitening would
    // change it; decimate it separately and add.
    const int32_t half = len >> 1;
    for (int32_t i = 1; i < half; ++i) {
      scratch[i] = 0.5f * (0.5f * (x[1][2 * i - 1] + x[1][2 * i + 1]) + x[1][2 * i]);
    }
    scratch[0] = 0.5f * (0.5f * x[1][1] + x[1][0]);
    for (int32_t i = 0; i < half; ++i) x_lp[i] += scratch[i];
  }
}

void MORVIK_ulma_celt_autocorr(const float* x, float* ac, const float* window, int32_t overlap,
                               int32_t lag, int32_t n, float* scratch) {
  const float* xs = x;
  // Tapers a copy so that x stays intact; without an overlap, window or scratch the signal is used
  // as it is.
  if (overlap > 0 && window != nullptr && scratch != nullptr) {
    std::memcpy(scratch, x, sizeof(float) * static_cast<size_t>(n));
    for (int32_t i = 0; i < overlap; ++i) {
      scratch[i] = x[i] * window[i];
      scratch[n - i - 1] = x[n - i - 1] * window[i];
    }
    xs = scratch;
  }
  MORVIK_celt_autocorr_gru32k(xs, ac, nullptr, 0, lag, n);
}

void MORVIK_ulma_celt_lpc(float* lpc, const float* ac, int32_t order) {
  MORVIK_celt_lpc_gru32k(lpc, ac, order);
}

void MORVIK_celt_pitch_xcorr_rnnoise(const float* x, const float* y, float* xcorr, int32_t len,
                                     int32_t max_pitch) {
  MORVIK_celt_pitch_xcorr_gru32k(x, y, xcorr, len, max_pitch);
}

void MORVIK_ulma_xcorr_kernel(const float* x, const float* y, float sum[4], int32_t len) {
  MORVIK_xcorr_kernel_gru32k(x, y, sum, len);
}

float MORVIK_ulma_celt_inner_prod(const float* x, const float* y, int32_t n) {
  return MORVIK_celt_inner_prod_gru32k(x, y, n);
}

void MORVIK_ulma_dual_inner_prod(const float* x, const float* y1, const float* y2, int32_t n,
                                 float* xy1, float* xy2) {
  MORVIK_dual_inner_prod_gru32k(x, y1, y2, n, xy1, xy2);
}

// X and P must hold 1026 floats each, and in one hop of 640. The spectra, band values and state
// left here are what the pitch filter and the synthesis of the same hop need.
int32_t MORVIK_ulma_compute_frame_features(MORVIK_ulma_denoise_state* st, float* X, float* P,
                                           ne10_fft_r2c_plan_float32_t* plan_x,
                                           ne10_fft_r2c_plan_float32_t* plan_p, float* Ex,
                                           float* Ep, float* Exp, float* features,
                                           const float* in) {
  constexpr int32_t kFrame = 640;
  constexpr int32_t kN = 1024;
  constexpr int32_t kMax = 512;
  constexpr int32_t kBuf = kFrame + kMax;
  BuildCommonTables(&st->common);
  float* x = st->frame;
  // The frame is the last 384 samples of the previous hop followed by the 640 new ones. Samples
  // 256 to 639 of this hop are then kept for the next.
  std::memcpy(x, st->analysis_mem, sizeof(float) * 384);
  std::memcpy(x + 384, in, sizeof(float) * kFrame);
  std::memcpy(st->analysis_mem, in + 256, sizeof(float) * 384);
  MORVIK_ulma_apply_window(x, nullptr, kN, &st->common);
  MORVIK_dsp_fft_forward(plan_x, x, X);
  MORVIK_fft_scale(X, X, kN + 2, 1.0f / kN);
  MORVIK_ulma_band_energy(Ex, X);
  // Keeps the newest 512 old samples and appends the hop, so the history of 1152 samples reaches
  // back one maximum period before the hop.
  std::memmove(st->pitch_buf, st->pitch_buf + kFrame, sizeof(float) * (kBuf - kFrame));
  std::memcpy(st->pitch_buf + kBuf - kFrame, in, sizeof(float) * kFrame);
  const float* channels[1] = {st->pitch_buf};
  MORVIK_ulma_pitch_downsample(channels, st->pitch_lp, kBuf, 1, nullptr);
  int32_t pitch = 0;
  // The reference starts 256 half-rate samples in, where the new hop begins. The search covers 392
  // offsets, giving periods of 122 to 512; shorter ones, down to 40, come from the doubling check.
  MORVIK_ulma_pitch_search(st->pitch_lp + kMax / 2, st->pitch_lp, kFrame, kMax - 3 * 40, &pitch,
                           &st->pitch);
  int32_t period = kMax - pitch;
  const float gain = MORVIK_ulma_remove_doubling(st->pitch_lp, kMax, 40, kFrame, &period,
                                                 st->last_period, &st->pitch, st->last_gain);
  // The next hop uses both values as its continuity bonus.
  st->last_period = period;
  st->last_gain = gain;
  for (int32_t i = 0; i < kN; ++i) {
    // The frame ending one period before the newest sample. For a period of 300 the first index is
    // 1152 - 1024 - 300 = -172, so 172 samples before the history are taken as zero. It reuses
    // st->frame, whose spectrum is already in X.
    const int32_t k = kBuf - kN - period + i;
    x[i] = k >= 0 ? st->pitch_buf[k] : 0.0f;
  }
  MORVIK_ulma_apply_window(x, nullptr, kN, &st->common);
  MORVIK_dsp_fft_forward(plan_p, x, P);
  MORVIK_fft_scale(P, P, kN + 2, 1.0f / kN);
  MORVIK_ulma_band_energy(Ep, P);
  MORVIK_ulma_band_corr(Exp, X, P);
  for (int32_t i = 0; i < kBands32; ++i) {
    // Normalises the correlation by both energies, so loudness drops out; the 0.001 gives 0 for
    // silent bands.
    Exp[i] = Exp[i] / std::sqrt(0.001f + Ex[i] * Ep[i]);
  }
  MORVIK_ulma_pitch_features(st->common.dct_table, kBands32, Exp, period, st->scratch_bands,
                             features);
  MORVIK_ulma_cepstral_features(st->common.dct_table, kBands32, Ex, &st->cepstral_mem[0][0],
                                &st->memid, st->scratch_bands, features);
  return 0;
}

void MORVIK_ulma_pitch_filter(float* X, const float* P, const float* Ex, const float* Ep,
                              const float* Exp, const float* g) {
  float scratch[513 + kBands32];
  MORVIK_ulma_pitch_filter_n(eband5ms, kBands32, 513, X, P, Ex, Ep, Exp, g, scratch);
}

void MORVIK_bandGain_stftGain(float* gains, const float* band_gains) {
  MORVIK_ulma_interp_band_gain(eband5ms, kBands32, 513, gains, band_gains);
}

void MORVIK_ulma_frame_synthesis(MORVIK_ulma_denoise_state* st, int16_t* out,
                                 ne10_fft_r2c_plan_float32_t* plan, float* Y) {
  BuildCommonTables(&st->common);
  // Undoes the 1/1024 applied in the analysis. Y is scaled in place, so the caller's spectrum is
  // changed.
  MORVIK_fft_scale(Y, Y, 1026, 1024.0f);
  float* x = st->frame;
  MORVIK_dsp_fft_backward(plan, Y, x);
  MORVIK_ulma_apply_window(x, nullptr, 1024, &st->common);
  for (int32_t i = 0; i < 640; ++i) {
    // The first 384 samples overlap the previous frame's tail and are added to it; samples 384 to
    // 639 are complete by themselves.
    float v = i < 384 ? x[i] + st->synthesis_mem[i] : x[i];
    // Clamped before the cast, because converting a float outside the int16 range is undefined.
    // The cast drops the fraction.
    v = std::fmin(32767.0f, std::fmax(-32768.0f, v));
    out[i] = static_cast<int16_t>(v);
  }
  // The windowed tail waits here for the next hop, so skipping a synthesis call breaks the
  // overlap.
  std::memcpy(st->synthesis_mem, x + 640, sizeof(float) * 384);
}

}  // extern "C"
