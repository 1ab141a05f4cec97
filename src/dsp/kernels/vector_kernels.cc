#include "dsp/kernels/vector_kernels.h"

extern "C" {

MORVIK_vector_energy_fn MORVIK_vector_energy = MORVIK_vector_energy_c;
MORVIK_fir_conv_cpx_fn MORVIK_fir_conv_cpx = MORVIK_fir_conv_cpx_c;
MORVIK_mul_conj_fn MORVIK_mul_conj = MORVIK_mul_conj_c;

float MORVIK_vector_energy_c(const float* x, int32_t n) {
  float sum = 0.0f;
  for (int32_t i = 0; i < n; ++i) sum += x[i] * x[i];
  return sum;
}

void MORVIK_fir_conv_cpx_c(const float* X, const float* H, int32_t P, int32_t n, float* Y) {
  float* y_re = Y;
  float* y_im = Y + n;
  for (int32_t p = 0; p < P; ++p) {
    const float* x_re = X + static_cast<int64_t>(p) * 2 * n;
    const float* x_im = x_re + n;
    const float* h_re = H + static_cast<int64_t>(p) * 2 * n;
    const float* h_im = h_re + n;
    for (int32_t i = 0; i < n; ++i) {
      y_re[i] += x_re[i] * h_re[i] - x_im[i] * h_im[i];
      y_im[i] += x_im[i] * h_re[i] + x_re[i] * h_im[i];
    }
  }
}

void MORVIK_mul_conj_c(const float* X, const float* E, float* G, const float* w, const float* mu,
                       int32_t P, int32_t n) {
  const float* e_re = E;
  const float* e_im = E + n;
  for (int32_t p = P - 1; p >= 0; --p) {
    const float* x_re = X + static_cast<int64_t>(p + 1) * 2 * n;
    const float* x_im = x_re + n;
    float* g_re = G + static_cast<int64_t>(p) * 2 * n;
    float* g_im = g_re + n;
    for (int32_t i = 0; i < n; ++i) {
      const float g = mu[p] * w[i];
      g_re[i] += g * (x_re[i] * e_re[i] + x_im[i] * e_im[i]);
      g_im[i] += g * (x_re[i] * e_im[i] - x_im[i] * e_re[i]);
    }
  }
}

}  // extern "C"
