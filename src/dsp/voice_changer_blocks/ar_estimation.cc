/*
 * Fits an all-pole model to a frame: a[0] is 1 and x[i] is predicted as minus the sum of a[j]·x[i
 * - j], with the remaining error power in err. One route builds an autocorrelation and solves it
 * by the Levinson-Durbin recursion, which durbin also offers for a ready-made one; the Burg route
 * works on the samples directly. Scratch arrays are of fixed size on the stack, so orders and
 * lengths beyond them are refused before use.
 */
#include "dsp/voice_changer_blocks/ar_estimation.h"

#include <cmath>
#include <cstring>

#include "dsp/base/adsp_log.h"

namespace {

// NaN fails the first comparison, infinity the second.
bool Defined(double e) { return e > 0.0 && std::isfinite(e); }

// The recursion proper; r holds p + 1 values, t p + 1 doubles of scratch.
// Returns whether r[0] and every error power stayed positive and finite.
bool Recursion(const double* r, int32_t p, double* a, double* err, double* t) {
  // Undefined input does not stop the recursion: a and err are still written, possibly non-finite,
  // and only the return value tells.
  bool defined = Defined(r[0]);
  a[0] = 1.0;
  a[1] = -r[1] / r[0];
  double e = r[0] * (1.0 - a[1] * a[1]);
  defined = defined && Defined(e);
  *err = e;
  for (int32_t i = 2; i <= p; ++i) {
    // Each order mixes a[j] with a[i - j], so the previous order is copied first. With r = 1, 0.5,
    // 0.25, order 1 gives a[1] = -0.5 and e = 0.75; order 2 then finds k = 0 and changes nothing.
    std::memcpy(t, a, sizeof(double) * static_cast<size_t>(i));
    double sum = 0.0;
    for (int32_t j = 1; j <= i - 1; ++j) sum += t[j] * r[i - j];
    const double k = -(sum + r[i]) / e;
    a[i] = k;
    for (int32_t j = 1; j <= i - 1; ++j) a[j] = t[j] + k * t[i - j];
    e = e * (1.0 - k * k);
    defined = defined && Defined(e);
  }
  *err = e;
  return defined;
}

}  // namespace

extern "C" {

void MORVIK_seek_ar_LevinsonDurbin(const double* x, int32_t n, int32_t p, double* a, double* err) {
  MORVIK_seek_ar_LevinsonDurbin_checked(x, n, p, a, err);
}

// Returns 1 for a usable model, 0 when an error power was not positive and finite (an all-zero
// frame, for one), and -1 when refused with nothing written.
int32_t MORVIK_seek_ar_LevinsonDurbin_checked(const double* x, int32_t n, int32_t p, double* a, double* err) {
  if (x == nullptr || a == nullptr || err == nullptr) return -1;
  if (p < 1 || p > MORVIK_AR_MAX_ORDER) {
    MORVIK_ADSP_LOG("[zuboar]seek_ar_LevinsonDurbin refused p=%d\n", p);
    return -1;
  }
  double r[MORVIK_AR_MAX_ORDER + 1] = {};  // all p + 1 are set below; zeroed so -O3 sees them set
  double t[MORVIK_AR_MAX_ORDER + 1];
  for (int32_t k = 0; k <= p; ++k) {
    double sum = 0.0;
    for (int32_t i = 0; i <= n - 1 - k; ++i) sum += x[i + k] * x[i];
    r[k] = sum;
  }
  // Raising lag 0 by 0.01 % acts like a faint noise floor and keeps the recursion better
  // conditioned.
  r[0] = r[0] * 1.0001;
  for (int32_t k = 1; k <= p; ++k) {
    // Gaussian taper that shrinks higher lags more and so widens sharp spectral peaks; lag 10 is
    // scaled by about 0.973.
    const double g = k * 376.8 / 16000.0;
    r[k] = r[k] * std::exp(-0.5 * g * g);
  }
  return Recursion(r, p, a, err, t) ? 1 : 0;
}

void MORVIK_durbin(const double* r, int32_t p, double* a, double* err) {
  if (r == nullptr || a == nullptr || err == nullptr) return;
  if (p < 1 || p > MORVIK_AR_MAX_ORDER) {
    MORVIK_ADSP_LOG("[zuboar]durbin refused p=%d\n", p);
    return;
  }
  double t[MORVIK_AR_MAX_ORDER + 1];
  Recursion(r, p, a, err, t);
}

void MORVIK_seek_ar_burg(const double* x, int32_t n, int32_t p, double* a, double* err) {
  if (x == nullptr || a == nullptr || err == nullptr) return;
  if (p < 1 || p > MORVIK_BURG_MAX_ORDER || n > MORVIK_BURG_MAX_FRAME || p >= n) {
    MORVIK_ADSP_LOG("[zuboar]seek_ar_burg refused p=%d n=%d\n", p, n);
    return;
  }
  double f[MORVIK_BURG_MAX_FRAME];
  double b[MORVIK_BURG_MAX_FRAME];
  double previous[MORVIK_BURG_MAX_ORDER + 1];
  a[0] = 1.0;
  double e = 0.0;
  // Mean power per sample, unlike the autocorrelation route, whose err is a sum over the frame.
  for (int32_t i = 0; i < n; ++i) e += x[i] * x[i] / n;
  for (int32_t j = 0; j < n; ++j) {
    f[j] = x[j];
    b[j] = x[j];
  }
  for (int32_t m = 1; m <= p; ++m) {
    double num = 0.0;
    double den = 0.0;
    for (int32_t j = m; j <= n - 1; ++j) {
      num += f[j] * b[j - 1];
      den += f[j] * f[j] + b[j - 1] * b[j - 1];
    }
    // Minimises forward plus backward error power together, which bounds k to -1..1. An all-zero
    // frame makes this 0 / 0, so the coefficients become NaN.
    const double k = -2.0 * num / den;
    std::memcpy(previous, a, sizeof(double) * static_cast<size_t>(m));
    a[m] = k;
    for (int32_t j = 1; j <= m - 1; ++j) a[j] = previous[j] + k * previous[m - j];
    e = e * (1.0 - k * k);
    if (m + 1 < n) {
      // Walking downward, b[j − 2] and f[j − 1] are still this step's old values.
      for (int32_t j = n - 1; j >= m + 1; --j) {
        const double f_old = f[j - 1];
        const double b_old = b[j - 1];
        f[j] = f[j] + k * b_old;
        b[j - 1] = b[j - 2] + k * f_old;
      }
    }
  }
  *err = e;
}

}  // extern "C"

