/*
 * Converts between channel layouts and runs IIR section cascades over caller buffers. The float
 * cascade is delegated to SectionCascade; the 16-bit one is computed here, sample by sample within
 * each section.
 */
#include "dsp/resample/resample_helpers.h"

#include <cmath>

#include "dsp/base/sample_convert.h"
#include "dsp/filter/section_cascade.h"

extern "C" {

void MORVIK_stero_to_mono(const int16_t* in, int32_t n, int16_t* out) {
  if (n < 2) return;
  for (int32_t i = 0; i < n / 2; ++i) {
    // The 32-bit sum cannot overflow: two samples of 32767 add to 65534 and halve to 32767.
    out[i] = static_cast<int16_t>((static_cast<int32_t>(in[2 * i]) + in[2 * i + 1]) / 2);
  }
}

void MORVIK_mono_to_stero(const int16_t* in, int32_t n, int16_t* out) {
  // Backwards so that out may start where in does.
  for (int32_t i = n - 1; i >= 0; --i) {
    const int16_t v = in[i];
    out[2 * i] = v;
    out[2 * i + 1] = v;
  }
}

void MORVIK_pcm_deinterleave(const int16_t* in, int32_t total, int32_t c, int16_t* out) {
  if (c <= 0) return;
  // An incomplete last frame is dropped: 7 samples in 2 channels give 3 frames.
  const int32_t frames = total / c;
  for (int32_t ch = 0; ch < c; ++ch) {
    for (int32_t k = 0; k < frames; ++k) out[ch * frames + k] = in[k * c + ch];
  }
}

void MORVIK_pcm_interleave(const int16_t* in, int32_t n, int32_t c, int16_t* out) {
  if (c <= 0) return;
  for (int32_t ch = 0; ch < c; ++ch) {
    for (int32_t k = 0; k < n; ++k) out[k * c + ch] = in[ch * n + k];
  }
}

void MORVIK_filterc(const float* b, const float* a, int32_t m, int32_t sections, float* x, int32_t n, float* xh,
                    float* yh) {
  morvik_dsp::SectionCascade(b, a, m, sections, x, n, xh, yh);
}

void MORVIK_filtercfix(const float* b, const float* a, int32_t m, int32_t sections, const int16_t* in,
                       int16_t* out, int32_t n, int16_t* xh, float* yh) {
  for (int32_t s = 0; s < sections; ++s) {
    const int32_t c = s * (m + 1);
    for (int32_t i = 0; i < n; ++i) {
      // Read before out[i] is written, since both may be the same array and the history needs the
      // input.
      const int16_t x = in[i];
      float y = b[c] * static_cast<float>(x);
      for (int32_t k = 1; k <= m; ++k) y += b[c + k] * static_cast<float>(xh[c + k]) - a[c + k] * yh[c + k];
      if (std::fabs(y) < 1e-6f) y = 0.0f;
      out[i] = MORVIK_saturate_s16(y);
      // Oldest first, so no value is overwritten before it moves. yh keeps the unsaturated y:
      // clipping in out does not enter this section's feedback.
      for (int32_t k = m; k >= 2; --k) {
        xh[c + k] = xh[c + k - 1];
        yh[c + k] = yh[c + k - 1];
      }
      if (m >= 1) {
        xh[c + 1] = x;
        yh[c + 1] = y;
      }
    }
  }
}

}  // extern "C"
