// The section-cascade recursion shared by the filters and the block resampler:
// section s has its coefficients and histories at s * (m + 1) (index 0 of the
// histories unused, a[c] taken as 1). Internal to the library.
#pragma once

#include <cmath>
#include <cstdint>

namespace morvik_dsp {

// Second-order sections, S of them, sample by sample through all sections
// with the coefficients and histories in registers. Each section computes
// exactly what the one-section-at-a-time loop below computes (the same
// operations in the same order on the same inputs), so the output is
// identical; only the order of independent work changes, which lets the
// sections' feedback chains overlap instead of running one after another
// through memory.
template <int S>
inline void BiquadCascade(const float* b, const float* a, float* x, int32_t n, float* xh, float* yh) {
  float b0[S], b1[S], b2[S], a1[S], a2[S], x1[S], x2[S], y1[S], y2[S];
  for (int s = 0; s < S; ++s) {
    const int32_t c = s * 3;
    b0[s] = b[c];
    b1[s] = b[c + 1];
    b2[s] = b[c + 2];
    a1[s] = a[c + 1];
    a2[s] = a[c + 2];
    x1[s] = xh[c + 1];
    x2[s] = xh[c + 2];
    y1[s] = yh[c + 1];
    y2[s] = yh[c + 2];
  }
  for (int32_t i = 0; i < n; ++i) {
    float v = x[i];
    for (int s = 0; s < S; ++s) {
      const float in = v;
      float y = b0[s] * in;
      y += b1[s] * x1[s] - a1[s] * y1[s];
      y += b2[s] * x2[s] - a2[s] * y2[s];
      if (std::fabs(y) < 1e-6f) y = 0.0f;
      x2[s] = x1[s];
      y2[s] = y1[s];
      x1[s] = in;
      y1[s] = y;
      v = y;
    }
    x[i] = v;
  }
  for (int s = 0; s < S; ++s) {
    const int32_t c = s * 3;
    xh[c + 1] = x1[s];
    xh[c + 2] = x2[s];
    yh[c + 1] = y1[s];
    yh[c + 2] = y2[s];
  }
}

// One section at a time over all n samples in place; values below 1e-6 in
// magnitude are flushed to zero so the feedback never runs into denormals.
inline void SectionCascade(const float* b, const float* a, int32_t m, int32_t sections, float* x, int32_t n,
                           float* xh, float* yh) {
  if (m == 2 && n > 0) {
    switch (sections) {
      case 1: return BiquadCascade<1>(b, a, x, n, xh, yh);
      case 2: return BiquadCascade<2>(b, a, x, n, xh, yh);
      case 3: return BiquadCascade<3>(b, a, x, n, xh, yh);
      case 4: return BiquadCascade<4>(b, a, x, n, xh, yh);
      default: break;
    }
  }
  for (int32_t s = 0; s < sections; ++s) {
    const int32_t c = s * (m + 1);
    for (int32_t i = 0; i < n; ++i) {
      const float in = x[i];
      float y = b[c] * in;
      for (int32_t k = 1; k <= m; ++k) y += b[c + k] * xh[c + k] - a[c + k] * yh[c + k];
      if (std::fabs(y) < 1e-6f) y = 0.0f;
      x[i] = y;
      for (int32_t k = m; k >= 2; --k) {
        xh[c + k] = xh[c + k - 1];
        yh[c + k] = yh[c + k - 1];
      }
      if (m >= 1) {
        xh[c + 1] = in;
        yh[c + 1] = y;
      }
    }
  }
}

}  // namespace morvik_dsp
