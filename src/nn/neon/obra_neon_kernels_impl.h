// The one source of the vectorised layers' kernels. A kernel unit defines
// OBRA_NEON_KERNELS_NAME (the set's name) and OBRA_NEON_KERNELS_GETTER (the
// function that hands out its table), optionally OBRA_SIMD_FORCE_SCALAR,
// then includes this file once; everything here has internal linkage.
#include <cmath>

#include "nn/neon/obra_lstm_gates.h"
#include "nn/neon/obra_neon_kernels.h"
#include "nn/neon/obra_neon_math.h"
#include "nn/simd/obra_simd.h"

namespace obra {
namespace {

using namespace simd;

template <typename Op>
inline void MapLanes(const float* in, float* out, int64_t count, Op op) {
  for (int64_t i = 0; i < count; i += 4) vst1q_f32(out + i, op(vld1q_f32(in + i)));
}

void SigmoidKernel(const float* in, float* out, int64_t count) {
  MapLanes(in, out, count, [](float32x4_t x) { return SigmoidLanes(x); });
}

void ReluMaxKernel(const float* in, float* out, int64_t count) {
  const float32x4_t zero = vdupq_n_f32(0.0f);
  MapLanes(in, out, count, [zero](float32x4_t x) { return vmaxq_f32(x, zero); });
}

void ReluSelectKernel(const float* in, float* out, int64_t count) {
  const float32x4_t zero = vdupq_n_f32(0.0f);
  MapLanes(in, out, count,
           [zero](float32x4_t x) { return vbslq_f32(vcgtq_f32(x, zero), x, zero); });
}

void ReluLeakyKernel(const float* in, float* out, int64_t count, float slope) {
  const float32x4_t zero = vdupq_n_f32(0.0f);
  const float32x4_t s = vdupq_n_f32(slope);
  MapLanes(in, out, count, [zero, s](float32x4_t x) {
    return vbslq_f32(vcgeq_f32(x, zero), x, vmulq_f32(x, s));
  });
}

void ClipKernel(const float* in, float* out, int64_t count, float lo, float hi) {
  const float32x4_t low = vdupq_n_f32(lo);
  const float32x4_t high = vdupq_n_f32(hi);
  MapLanes(in, out, count,
           [low, high](float32x4_t x) { return vminq_f32(vmaxq_f32(x, low), high); });
}

void PreluKernel(const float* in, float* out, int64_t count, float slope) {
  const float32x4_t zero = vdupq_n_f32(0.0f);
  const float32x4_t s = vdupq_n_f32(slope);
  MapLanes(in, out, count, [zero, s](float32x4_t x) {
    return vbslq_f32(vcleq_f32(x, zero), vmulq_f32(x, s), x);
  });
}

void Exp256Kernel(const float* in, float* out, int64_t count) {
  MapLanes(in, out, count, [](float32x4_t x) { return exp256_f32(x); });
}

void MulRoundKernel(const float* a, const float* b, int32_t* out, int64_t count) {
  for (int64_t i = 0; i < count; i += 4) {
    vst1q_s32(out + i, vmul_round(vld1q_f32(a + i), vld1q_f32(b + i)));
  }
}

// Rows go four at a time: four independent accumulator chains share each
// load of x, where one row alone waits on its own multiply-add chain. Every
// row still sums its lanes in the same order as a row done alone, so the
// grouping changes no bit.
void LinearKernel(const float* x, int32_t width, const float* weights, int64_t row_length,
                  const float* bias, int32_t outputs, float* y) {
  static constexpr int32_t kLaneIndex[4] = {0, 1, 2, 3};
  const int32_t whole = width & ~3;
  const bool tail = whole < width;
  const uint32x4_t keep = vcgtq_s32(vdupq_n_s32(width - whole), vld1q_s32(kLaneIndex));
  auto finish = [&](float32x4_t acc, int32_t o) {
    float l[4];
    vst1q_f32(l, acc);
    y[o] = ((l[0] + l[1]) + bias[o]) + (l[2] + l[3]);
  };
  int32_t o = 0;
  for (; o + 4 <= outputs; o += 4) {
    const float* w0 = weights + o * row_length;
    const float* w1 = w0 + row_length;
    const float* w2 = w1 + row_length;
    const float* w3 = w2 + row_length;
    float32x4_t a0 = vdupq_n_f32(0.0f), a1 = a0, a2 = a0, a3 = a0;
    for (int32_t i = 0; i < whole; i += 4) {
      const float32x4_t v = vld1q_f32(x + i);
      a0 = vfmaq_f32(a0, v, vld1q_f32(w0 + i));
      a1 = vfmaq_f32(a1, v, vld1q_f32(w1 + i));
      a2 = vfmaq_f32(a2, v, vld1q_f32(w2 + i));
      a3 = vfmaq_f32(a3, v, vld1q_f32(w3 + i));
    }
    if (tail) {
      // The cells past the width may hold anything: their lanes keep acc.
      const float32x4_t v = vld1q_f32(x + whole);
      a0 = vbslq_f32(keep, vfmaq_f32(a0, v, vld1q_f32(w0 + whole)), a0);
      a1 = vbslq_f32(keep, vfmaq_f32(a1, v, vld1q_f32(w1 + whole)), a1);
      a2 = vbslq_f32(keep, vfmaq_f32(a2, v, vld1q_f32(w2 + whole)), a2);
      a3 = vbslq_f32(keep, vfmaq_f32(a3, v, vld1q_f32(w3 + whole)), a3);
    }
    finish(a0, o);
    finish(a1, o + 1);
    finish(a2, o + 2);
    finish(a3, o + 3);
  }
  for (; o < outputs; ++o) {
    const float* w = weights + o * row_length;
    float32x4_t acc = vdupq_n_f32(0.0f);
    for (int32_t i = 0; i < whole; i += 4) acc = vfmaq_f32(acc, vld1q_f32(x + i), vld1q_f32(w + i));
    if (tail) {
      const float32x4_t sum = vfmaq_f32(acc, vld1q_f32(x + whole), vld1q_f32(w + whole));
      acc = vbslq_f32(keep, sum, acc);
    }
    finish(acc, o);
  }
}

// Four gates' dot products over n values of v for `units` (1 or 2) units,
// rows at w[u][k]; whole groups of four in lanes, the rest left to the
// caller's scalar tail. Two units give eight independent chains per load of
// v; each chain is summed exactly as for one unit alone.
template <int kUnits>
inline void GateLanes(const float* const w[kUnits][4], const float* v, int32_t whole,
                      float lanes[kUnits][4][4]) {
  float32x4_t acc[kUnits][4];
  for (int u = 0; u < kUnits; ++u) {
    for (int k = 0; k < 4; ++k) acc[u][k] = vdupq_n_f32(0.0f);
  }
  for (int32_t i = 0; i < whole; i += 4) {
    const float32x4_t x = vld1q_f32(v + i);
    for (int u = 0; u < kUnits; ++u) {
      for (int k = 0; k < 4; ++k) acc[u][k] = vfmaq_f32(acc[u][k], vld1q_f32(w[u][k] + i), x);
    }
  }
  for (int u = 0; u < kUnits; ++u) {
    for (int k = 0; k < 4; ++k) vst1q_f32(lanes[u][k], acc[u][k]);
  }
}

// Units j .. j + kUnits − 1 of one step.
template <int kUnits>
inline void LstmUnits(const OBRALstmKernelWeights& weights, int32_t inputs, int32_t units,
                      const float* x, const float* h, float* c, float* y, int32_t j) {
  const int32_t in_whole = inputs & ~3;
  const int32_t rec_whole = units & ~3;
  const float* wx[kUnits][4];
  const float* wh[kUnits][4];
  float a[kUnits][4];
  for (int u = 0; u < kUnits; ++u) {
    for (int k = 0; k < 4; ++k) {
      wx[u][k] = weights.input[k] + static_cast<int64_t>(j + u) * inputs;
      wh[u][k] = weights.recurrent[k] + static_cast<int64_t>(j + u) * units;
      a[u][k] = weights.bias1[k][j + u];
    }
  }
  float lanes[kUnits][4][4];
  GateLanes<kUnits>(wx, x, in_whole, lanes);
  for (int u = 0; u < kUnits; ++u) {
    for (int k = 0; k < 4; ++k) {
      a[u][k] = lstm_gates::FoldInput(lanes[u][k], a[u][k], wx[u][k] + in_whole, x, in_whole, inputs);
    }
  }
  GateLanes<kUnits>(wh, h, rec_whole, lanes);
  for (int u = 0; u < kUnits; ++u) {
    for (int k = 0; k < 4; ++k) {
      a[u][k] = lstm_gates::FoldRecurrent(lanes[u][k], a[u][k], wh[u][k] + rec_whole, h, rec_whole, units,
                                          weights.bias2[k][j + u]);
    }
    lstm_gates::Cell(a[u], c + j + u, y + j + u);
  }
}

void LstmStepKernel(const OBRALstmKernelWeights& weights, int32_t inputs, int32_t units,
                    const float* x, const float* h, float* c, float* y) {
  int32_t j = 0;
  for (; j + 2 <= units; j += 2) LstmUnits<2>(weights, inputs, units, x, h, c, y, j);
  for (; j < units; ++j) LstmUnits<1>(weights, inputs, units, x, h, c, y, j);
}

}  // namespace

const OBRANeonKernels& OBRA_NEON_KERNELS_GETTER() {
  static const OBRANeonKernels kKernels = {
      OBRA_NEON_KERNELS_NAME, SigmoidKernel, ReluMaxKernel, ReluSelectKernel, ReluLeakyKernel,
      ClipKernel,             PreluKernel,   Exp256Kernel,  MulRoundKernel,   LinearKernel,
      LstmStepKernel,
  };
  return kKernels;
}

}  // namespace obra
