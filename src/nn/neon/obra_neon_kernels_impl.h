// The one source of the vectorised layers' kernels. A kernel unit defines
// OBRA_NEON_KERNELS_NAME (the set's name) and OBRA_NEON_KERNELS_GETTER (the
// function that hands out its table), optionally OBRA_SIMD_FORCE_SCALAR,
// then includes this file once; everything here has internal linkage.
#include <cmath>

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

void LinearKernel(const float* x, int32_t width, const float* weights, int64_t row_length,
                  const float* bias, int32_t outputs, float* y) {
  static constexpr int32_t kLaneIndex[4] = {0, 1, 2, 3};
  const int32_t whole = width & ~3;
  const bool tail = whole < width;
  const uint32x4_t keep = vcgtq_s32(vdupq_n_s32(width - whole), vld1q_s32(kLaneIndex));
  for (int32_t o = 0; o < outputs; ++o) {
    const float* w = weights + o * row_length;
    float32x4_t acc = vdupq_n_f32(0.0f);
    for (int32_t i = 0; i < whole; i += 4) acc = vfmaq_f32(acc, vld1q_f32(x + i), vld1q_f32(w + i));
    if (tail) {
      // The cells past the width may hold anything: their lanes keep acc.
      const float32x4_t sum = vfmaq_f32(acc, vld1q_f32(x + whole), vld1q_f32(w + whole));
      acc = vbslq_f32(keep, sum, acc);
    }
    float l[4];
    vst1q_f32(l, acc);
    y[o] = ((l[0] + l[1]) + bias[o]) + (l[2] + l[3]);
  }
}

// Four gates' dot products over n values of v, rows at w[k]; whole groups of
// four in lanes, the rest left to the caller's scalar tail.
inline void GateLanes(const float* const w[4], const float* v, int32_t whole, float lanes[4][4]) {
  float32x4_t acc[4] = {vdupq_n_f32(0.0f), vdupq_n_f32(0.0f), vdupq_n_f32(0.0f),
                        vdupq_n_f32(0.0f)};
  for (int32_t i = 0; i < whole; i += 4) {
    const float32x4_t x = vld1q_f32(v + i);
    for (int k = 0; k < 4; ++k) acc[k] = vfmaq_f32(acc[k], vld1q_f32(w[k] + i), x);
  }
  for (int k = 0; k < 4; ++k) vst1q_f32(lanes[k], acc[k]);
}

// The logistic function of the LSTM gates: single-precision exponential,
// add and divide in double.
inline float GateSigmoid(float a) {
  return static_cast<float>(1.0 / (static_cast<double>(expf(-a)) + 1.0));
}

void LstmStepKernel(const OBRALstmKernelWeights& weights, int32_t inputs, int32_t units,
                    const float* x, const float* h, float* c, float* y) {
  const int32_t in_whole = inputs & ~3;
  const int32_t rec_whole = units & ~3;
  for (int32_t j = 0; j < units; ++j) {
    const float* wx[4];
    const float* wh[4];
    float a[4];
    for (int k = 0; k < 4; ++k) {
      wx[k] = weights.input[k] + static_cast<int64_t>(j) * inputs;
      wh[k] = weights.recurrent[k] + static_cast<int64_t>(j) * units;
      a[k] = weights.bias1[k][j];
    }
    float lanes[4][4];
    GateLanes(wx, x, in_whole, lanes);
    for (int k = 0; k < 4; ++k) {
      a[k] = (lanes[k][1] + a[k]) + ((lanes[k][0] + lanes[k][2]) + lanes[k][3]);
      for (int32_t i = in_whole; i < inputs; ++i) a[k] = fmaf(wx[k][i], x[i], a[k]);
    }
    GateLanes(wh, h, rec_whole, lanes);
    for (int k = 0; k < 4; ++k) {
      a[k] = ((lanes[k][1] + a[k]) + (lanes[k][0] + lanes[k][2])) + lanes[k][3];
      for (int32_t i = rec_whole; i < units; ++i) a[k] = fmaf(wh[k][i], h[i], a[k]);
      a[k] = a[k] + weights.bias2[k][j];
    }
    const float gate_i = GateSigmoid(a[0]);
    const float gate_f = GateSigmoid(a[1]);
    const float gate_g = tanhf(a[2]);
    const float gate_o = GateSigmoid(a[3]);
    const float cell = fmaf(c[j], gate_f, gate_g * gate_i);
    c[j] = cell;
    y[j] = tanhf(cell) * gate_o;
  }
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
