/*
 * Scalar loops for split complex spectra and for the layers of a small recurrent network, with the
 * slots through which callers reach them. The two spectral update kernels add into their output,
 * so the caller decides when to clear it, while the network kernels overwrite theirs. Matrix and
 * block offsets are widened to 64 bits before multiplying, so large models cannot overflow the
 * index.
 */
#include "dsp/kernels/vector_kernels.h"

extern "C" {

MORVIK_vector_energy_fn MORVIK_vector_energy = MORVIK_vector_energy_c;
MORVIK_fir_conv_cpx_fn MORVIK_fir_conv_cpx = MORVIK_fir_conv_cpx_c;
MORVIK_mul_conj_fn MORVIK_mul_conj = MORVIK_mul_conj_c;
MORVIK_ulma_dense_flt32_fn MORVIK_ulma_dense_flt32 = MORVIK_ulma_dense_flt32_c;
MORVIK_ulma_rnn_gate_flt32_fn MORVIK_ulma_rnn_gate_flt32 = MORVIK_ulma_rnn_gate_flt32_c;
MORVIK_ulma_gru_o_gate_flt32_fn MORVIK_ulma_gru_o_gate_flt32 = MORVIK_ulma_gru_o_gate_flt32_c;

float MORVIK_vector_energy_c(const float* x, int32_t n) {
  float sum = 0.0f;
  for (int32_t i = 0; i < n; ++i) sum += x[i] * x[i];
  return sum;
}

void MORVIK_fir_conv_cpx_c(const float* X, const float* H, int32_t P, int32_t n, float* Y) {
  float* y_re = Y;
  float* y_im = Y + n;
  for (int32_t p = 0; p < P; ++p) {
    // With n = 3, block 1 starts at float 6 and its imaginary parts at float 9.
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
    // Block p of G pairs with block p + 1 of X, so block 0 of X is not read.
    const float* x_re = X + static_cast<int64_t>(p + 1) * 2 * n;
    const float* x_im = x_re + n;
    float* g_re = G + static_cast<int64_t>(p) * 2 * n;
    float* g_im = g_re + n;
    for (int32_t i = 0; i < n; ++i) {
      const float g = mu[p] * w[i];
      // For x = 1 + 2i and e = 3 + 4i, conj(x) × e is 11 − 2i: 3 + 8 and 4 − 6.
      g_re[i] += g * (x_re[i] * e_re[i] + x_im[i] * e_im[i]);
      g_im[i] += g * (x_re[i] * e_im[i] - x_im[i] * e_re[i]);
    }
  }
}

namespace {

float Dot(const float* w, const float* x, int32_t m) {
  float sum = 0.0f;
  for (int32_t i = 0; i < m; ++i) sum += w[i] * x[i];
  return sum;
}

}  // namespace

void MORVIK_ulma_dense_flt32_c(const float* W, const float* b, const float* x, int32_t n,
                               int32_t m, float* y) {
  for (int32_t o = 0; o < n; ++o) {
    // Later rows still read x after this write, so y must not overlap x.
    y[o] = b[o];
    if (m >= 1) y[o] += Dot(W + static_cast<int64_t>(o) * m, x, m);
  }
}

void MORVIK_ulma_rnn_gate_flt32_c(const float* Wx, const float* Wh, const float* b,
                                  const float* x, const float* h, int32_t n, int32_t m, float* y) {
  for (int32_t o = 0; o < n; ++o) {
    float sum = b[o];
    if (m >= 1) sum += Dot(Wx + static_cast<int64_t>(o) * m, x, m);
    sum += Dot(Wh + static_cast<int64_t>(o) * n, h, n);
    y[o] = sum;
  }
}

void MORVIK_ulma_gru_o_gate_flt32_c(const float* Wx, const float* Wh, const float* b,
                                    const float* x, const float* h, const float* r, const float* z,
                                    int32_t n, int32_t m, float* y, MORVIK_ulma_activation_fn act) {
  for (int32_t j = 0; j < n; ++j) {
    float sum = b[j];
    if (m >= 1) sum += Dot(Wx + static_cast<int64_t>(j) * m, x, m);
    const float* wh = Wh + static_cast<int64_t>(j) * n;
    // The gate r scales the old state before the weights do; r[k] = 0 removes h[k] from the sum.
    for (int32_t k = 0; k < n; ++k) sum += wh[k] * (h[k] * r[k]);
    // z blends old and new: z = 1 keeps h[j], z = 0 takes the activation. With z = 0.25, h = 2 and
    // an activation of 1 the result is 1.25.
    y[j] = z[j] * h[j] + (1.0f - z[j]) * act(sum);
  }
}

}  // extern "C"
