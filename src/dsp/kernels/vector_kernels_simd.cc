// Four-lane versions of the vector kernels. Each lane does exactly the scalar
// arithmetic of one bin (no fused multiply-add), so every build of this file
// gives the same bits.
#include "dsp/kernels/vector_kernels.h"

#if defined(__aarch64__)
#include <arm_neon.h>
#define MORVIK_LANES_NEON 1
#elif defined(__SSE2__)
#include <emmintrin.h>
#define MORVIK_LANES_SSE2 1
#endif

namespace {

// A four-float lane group with the handful of operations the kernels need.
struct Lanes {
#if defined(MORVIK_LANES_NEON)
  float32x4_t v;
  static Lanes Load(const float* p) { return {vld1q_f32(p)}; }
  static Lanes Splat(float f) { return {vdupq_n_f32(f)}; }
  static Lanes Zero() { return Splat(0.0f); }
  void Store(float* p) const { vst1q_f32(p, v); }
  friend Lanes operator+(Lanes a, Lanes b) { return {vaddq_f32(a.v, b.v)}; }
  friend Lanes operator-(Lanes a, Lanes b) { return {vsubq_f32(a.v, b.v)}; }
  friend Lanes operator*(Lanes a, Lanes b) { return {vmulq_f32(a.v, b.v)}; }
#elif defined(MORVIK_LANES_SSE2)
  __m128 v;
  static Lanes Load(const float* p) { return {_mm_loadu_ps(p)}; }
  static Lanes Splat(float f) { return {_mm_set1_ps(f)}; }
  static Lanes Zero() { return {_mm_setzero_ps()}; }
  void Store(float* p) const { _mm_storeu_ps(p, v); }
  friend Lanes operator+(Lanes a, Lanes b) { return {_mm_add_ps(a.v, b.v)}; }
  friend Lanes operator-(Lanes a, Lanes b) { return {_mm_sub_ps(a.v, b.v)}; }
  friend Lanes operator*(Lanes a, Lanes b) { return {_mm_mul_ps(a.v, b.v)}; }
#else
  float v[4];
  static Lanes Load(const float* p) { return {{p[0], p[1], p[2], p[3]}}; }
  static Lanes Splat(float f) { return {{f, f, f, f}}; }
  static Lanes Zero() { return Splat(0.0f); }
  void Store(float* p) const {
    for (int i = 0; i < 4; ++i) p[i] = v[i];
  }
  template <typename Op>
  static Lanes Map(Lanes a, Lanes b, Op op) {
    return {{op(a.v[0], b.v[0]), op(a.v[1], b.v[1]), op(a.v[2], b.v[2]), op(a.v[3], b.v[3])}};
  }
  friend Lanes operator+(Lanes a, Lanes b) { return Map(a, b, [](float x, float y) { return x + y; }); }
  friend Lanes operator-(Lanes a, Lanes b) { return Map(a, b, [](float x, float y) { return x - y; }); }
  friend Lanes operator*(Lanes a, Lanes b) { return Map(a, b, [](float x, float y) { return x * y; }); }
#endif
};

}  // namespace

extern "C" {

float MORVIK_vector_energy_neon(const float* x, int32_t n) {
  if (n < 1) return 0.0f;
  Lanes acc = Lanes::Zero();
  int32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const Lanes v = Lanes::Load(x + i);
    acc = acc + v * v;
  }
  float lane[4];
  acc.Store(lane);
  float sum = ((lane[0] + lane[1]) + lane[2]) + lane[3];
  for (; i < n; ++i) sum += x[i] * x[i];
  return sum;
}

void MORVIK_fir_conv_cpx_neon(const float* X, const float* H, int32_t P, int32_t n, float* Y) {
  float* y_re = Y;
  float* y_im = Y + n;
  for (int32_t p = 0; p < P; ++p) {
    const float* x_re = X + static_cast<int64_t>(p) * 2 * n;
    const float* x_im = x_re + n;
    const float* h_re = H + static_cast<int64_t>(p) * 2 * n;
    const float* h_im = h_re + n;
    int32_t i = 0;
    for (; i + 4 <= n; i += 4) {
      const Lanes xr = Lanes::Load(x_re + i), xi = Lanes::Load(x_im + i);
      const Lanes hr = Lanes::Load(h_re + i), hi = Lanes::Load(h_im + i);
      (Lanes::Load(y_re + i) + (xr * hr - xi * hi)).Store(y_re + i);
      (Lanes::Load(y_im + i) + (xi * hr + xr * hi)).Store(y_im + i);
    }
    for (; i < n; ++i) {
      y_re[i] += x_re[i] * h_re[i] - x_im[i] * h_im[i];
      y_im[i] += x_im[i] * h_re[i] + x_re[i] * h_im[i];
    }
  }
}

void MORVIK_mul_conj_neon(const float* X, const float* E, float* G, const float* w,
                          const float* mu, int32_t P, int32_t n) {
  const float* e_re = E;
  const float* e_im = E + n;
  for (int32_t p = P - 1; p >= 0; --p) {
    const float* x_re = X + static_cast<int64_t>(p + 1) * 2 * n;
    const float* x_im = x_re + n;
    float* g_re = G + static_cast<int64_t>(p) * 2 * n;
    float* g_im = g_re + n;
    const Lanes step = Lanes::Splat(mu[p]);
    int32_t i = 0;
    for (; i + 4 <= n; i += 4) {
      const Lanes g = step * Lanes::Load(w + i);
      const Lanes xr = Lanes::Load(x_re + i), xi = Lanes::Load(x_im + i);
      const Lanes er = Lanes::Load(e_re + i), ei = Lanes::Load(e_im + i);
      (Lanes::Load(g_re + i) + g * (xr * er + xi * ei)).Store(g_re + i);
      (Lanes::Load(g_im + i) + g * (xr * ei - xi * er)).Store(g_im + i);
    }
    for (; i < n; ++i) {
      const float g = mu[p] * w[i];
      g_re[i] += g * (x_re[i] * e_re[i] + x_im[i] * e_im[i]);
      g_im[i] += g * (x_re[i] * e_im[i] - x_im[i] * e_re[i]);
    }
  }
}

}  // extern "C"
