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
  // Each branch supplies the same Load, Splat, Zero, Store and three operators, so the kernels are
  // written once. A new operation has to be added to all three branches or some builds stop
  // compiling.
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
  // The unaligned load and store are needed because kernels pass addresses such as Y + n + i,
  // which miss a 16-byte boundary whenever n is not a multiple of 4.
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
  // Applies op lane by lane, pairing a.v[k] with b.v[k]. No lane sees another, which matches what
  // the vector instructions do in the other two branches.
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

// Sums x[i]² in four running lane totals, then folds the totals and adds the leftover elements.
// The exported name keeps its _neon ending on every platform, whichever Lanes branch is built.
float MORVIK_vector_energy_neon(const float* x, int32_t n) {
  if (n < 1) return 0.0f;
  Lanes acc = Lanes::Zero();
  int32_t i = 0;
  // Runs only while four whole elements remain. With n = 10 it handles i = 0 and i = 4, and the
  // scalar loop finishes elements 8 and 9.
  for (; i + 4 <= n; i += 4) {
    const Lanes v = Lanes::Load(x + i);
    acc = acc + v * v;
  }
  float lane[4];
  acc.Store(lane);
  // Folds strictly left to right, unlike LaneDot, which adds in pairs. Float addition is not
  // associative, so changing the grouping can change the last bits of the result.
  float sum = ((lane[0] + lane[1]) + lane[2]) + lane[3];
  for (; i < n; ++i) sum += x[i] * x[i];
  return sum;
}

// Adds the complex product X·H of P blocks into Y. A block is n real parts followed by n imaginary
// parts, 2n floats in all. Y is accumulated, not cleared, so the caller zeroes it when a fresh sum
// is wanted.
void MORVIK_fir_conv_cpx_neon(const float* X, const float* H, int32_t P, int32_t n, float* Y) {
  float* y_re = Y;
  float* y_im = Y + n;
  for (int32_t p = 0; p < P; ++p) {
    // The cast comes first so that the whole product is formed in 64 bits; p * 2 * n in int32_t
    // could overflow for long filters.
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
    // Repeats the lane formula for the last n % 4 bins with the same grouping, so a bin's result
    // does not depend on which loop handled it.
    for (; i < n; ++i) {
      y_re[i] += x_re[i] * h_re[i] - x_im[i] * h_im[i];
      y_im[i] += x_im[i] * h_re[i] + x_re[i] * h_im[i];
    }
  }
}

// Adds mu[p]·w[i]·conj(X)·E to each gradient block of G. From (xr - j·xi)(er + j·ei) come the real
// part xr·er + xi·ei and the imaginary part xr·ei - xi·er.
void MORVIK_mul_conj_neon(const float* X, const float* E, float* G, const float* w,
                          const float* mu, int32_t P, int32_t n) {
  const float* e_re = E;
  const float* e_im = E + n;
  for (int32_t p = P - 1; p >= 0; --p) {
    // Block p of G is paired with block p + 1 of X, so X must hold P + 1 blocks while G holds P.
    // Block 0 of X is not read here.
    const float* x_re = X + static_cast<int64_t>(p + 1) * 2 * n;
    const float* x_im = x_re + n;
    float* g_re = G + static_cast<int64_t>(p) * 2 * n;
    float* g_im = g_re + n;
    const Lanes step = Lanes::Splat(mu[p]);
    int32_t i = 0;
    for (; i + 4 <= n; i += 4) {
      // Step and weight are multiplied first, as in the scalar tail. Folding either factor into
      // the complex product instead would round differently.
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

namespace {

// Σ w[i] x[i] in four lanes, the lane totals summed in order, then the tail.
float LaneDot(const float* w, const float* x, int32_t m) {
  Lanes acc = Lanes::Zero();
  int32_t i = 0;
  for (; i + 4 <= m; i += 4) acc = acc + Lanes::Load(w + i) * Lanes::Load(x + i);
  float lanes[4];
  acc.Store(lanes);
  // Adds the lanes as two pairs. LaneDot3 uses the same grouping, and both must keep it for
  // results to stay bit-identical.
  float sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  for (; i < m; ++i) sum += w[i] * x[i];
  return sum;
}

// Σ w[k] (h[k] r[k]) the same way.
float LaneDot3(const float* w, const float* h, const float* r, int32_t n) {
  Lanes acc = Lanes::Zero();
  int32_t k = 0;
  for (; k + 4 <= n; k += 4) {
    // h·r is formed before the weight is applied, so r scales the state element itself; the tail
    // keeps the same brackets.
    acc = acc + Lanes::Load(w + k) * (Lanes::Load(h + k) * Lanes::Load(r + k));
  }
  float lanes[4];
  acc.Store(lanes);
  float sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  for (; k < n; ++k) sum += w[k] * (h[k] * r[k]);
  return sum;
}

}  // namespace

// Computes y = b + W·x with W stored row by row, m weights per output. With m < 1 the output is
// just the bias. y must not overlap x, since y[o] is written while later rows still read x.
void MORVIK_ulma_dense_flt32_neon(const float* W, const float* b, const float* x, int32_t n,
                                  int32_t m, float* y) {
  for (int32_t o = 0; o < n; ++o) {
    y[o] = b[o];
    if (m >= 1) y[o] += LaneDot(W + static_cast<int64_t>(o) * m, x, m);
  }
}

// Returns the raw sums b + Wx·x + Wh·h, with no activation applied. Wh is square, n by n. Every
// row reads all of h, so y needs its own storage rather than updating h in place.
void MORVIK_ulma_rnn_gate_flt32_neon(const float* Wx, const float* Wh, const float* b,
                                     const float* x, const float* h, int32_t n, int32_t m,
                                     float* y) {
  for (int32_t o = 0; o < n; ++o) {
    float sum = b[o];
    if (m >= 1) sum += LaneDot(Wx + static_cast<int64_t>(o) * m, x, m);
    sum += LaneDot(Wh + static_cast<int64_t>(o) * n, h, n);
    y[o] = sum;
  }
}

void MORVIK_ulma_gru_o_gate_flt32_neon(const float* Wx, const float* Wh, const float* b,
                                       const float* x, const float* h, const float* r,
                                       const float* z, int32_t n, int32_t m, float* y,
                                       MORVIK_ulma_activation_fn act) {
  for (int32_t j = 0; j < n; ++j) {
    float sum = b[j];
    if (m >= 1) sum += LaneDot(Wx + static_cast<int64_t>(j) * m, x, m);
    sum += LaneDot3(Wh + static_cast<int64_t>(j) * n, h, r, n);
    // Blends old state and new candidate: z = 1 keeps h, z = 0 takes the candidate. With z = 0.25,
    // h = 0.8 and act(sum) = 0.4 the result is 0.2 + 0.3 = 0.5. Writing into h here would corrupt
    // the rows still to come.
    y[j] = z[j] * h[j] + (1.0f - z[j]) * act(sum);
  }
}

}  // extern "C"
