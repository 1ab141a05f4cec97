// The section-cascade recursion shared by the filters and the block resampler:
// section s has its coefficients and histories at s * (m + 1) (index 0 of the
// histories unused, a[c] taken as 1). Internal to the library.
#pragma once

#include <cmath>
#include <cstdint>

namespace morvik_dsp {

// One section at a time over all n samples in place; values below 1e-6 in
// magnitude are flushed to zero so the feedback never runs into denormals.
inline void SectionCascade(const float* b, const float* a, int32_t m, int32_t sections, float* x, int32_t n,
                           float* xh, float* yh) {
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
