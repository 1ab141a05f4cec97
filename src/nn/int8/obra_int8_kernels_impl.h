// The one source of the 8-bit LSTM and fully connected kernels. A kernel
// unit defines OBRA_INT8_KERNELS_NAME and OBRA_INT8_KERNELS_GETTER (and
// optionally OBRA_SIMD_FORCE_SCALAR), then includes this file once;
// everything here has internal linkage apart from the getter.
#include <cstdint>

#include "nn/int8/obra_int8_kernels.h"
#include "nn/neon/obra_neon_math.h"
#include "nn/simd/obra_simd.h"

namespace obra {
namespace {

using namespace simd;

int32_t DotKernel(const int8_t* a, const int8_t* b, int32_t n) {
  int32x4_t acc = vdupq_n_s32(0);
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // |a·b| <= 16384, so a pair of products fits the 32-bit lane exactly.
    acc = vpmadalq_s8(acc, vld1_s8(a + i), vld1_s8(b + i));
  }
  auto sum = static_cast<uint32_t>(vaddvq_s32(acc));
  for (; i < n; ++i) sum += static_cast<uint32_t>(int32_t{a[i]} * int32_t{b[i]});
  return static_cast<int32_t>(sum);
}

float32x4_t Gates4(const float* pi, const float* pf, const float* pg, const float* po, float* c) {
  const float32x4_t one = vdupq_n_f32(1.0f);
  const float32x4_t g = vld1q_f32(pg);
  const float32x4_t e_i = exp256_f32(vnegq_f32(vld1q_f32(pi)));
  const float32x4_t e_f = exp256_f32(vnegq_f32(vld1q_f32(pf)));
  const float32x4_t e_g = exp256_f32(vaddq_f32(g, g));
  const float32x4_t e_o = exp256_f32(vnegq_f32(vld1q_f32(po)));
  // i·g = (e_g - 1) / ((1 + e_i)(1 + e_g)), f = 1 / (1 + e_f).
  const float32x4_t ei1 = vaddq_f32(e_i, one);
  const float32x4_t ig = vmulq_f32(vsubq_f32(e_g, one), vrecpeq_f32(vfmaq_f32(ei1, ei1, e_g)));
  const float32x4_t cell = vfmaq_f32(ig, vrecpeq_f32(vaddq_f32(e_f, one)), vld1q_f32(c));
  vst1q_f32(c, cell);
  // o·tanh(c) = (e_c - 1) / ((1 + e_o)(1 + e_c)).
  const float32x4_t e_c = exp256_f32(vaddq_f32(cell, cell));
  const float32x4_t eo1 = vaddq_f32(e_o, one);
  const float32x4_t r = vrecpeq_f32(vfmaq_f32(eo1, eo1, e_c));
  return vfmaq_f32(vnegq_f32(r), r, e_c);
}

void LstmGates4Kernel(const float* pi, const float* pf, const float* pg, const float* po, float* c,
                      float* hidden) {
  vst1q_f32(hidden, Gates4(pi, pf, pg, po, c));
}

void LstmGates8Int8Kernel(const float* pi, const float* pf, const float* pg, const float* po,
                          float* c, float s_out, int8_t* out) {
  const float32x4_t scale = vdupq_n_f32(s_out);
  const int32x4_t lo = vmul_round(Gates4(pi, pf, pg, po, c), scale);
  const int32x4_t hi = vmul_round(Gates4(pi + 4, pf + 4, pg + 4, po + 4, c + 4), scale);
  vst1_s8(out, vqmovn_s16(vcombine_s16(vqmovn_s32(lo), vqmovn_s32(hi))));
}

}  // namespace

const OBRAInt8Kernels& OBRA_INT8_KERNELS_GETTER() {
  static const OBRAInt8Kernels kKernels = {OBRA_INT8_KERNELS_NAME, DotKernel, LstmGates4Kernel,
                                           LstmGates8Int8Kernel};
  return kKernels;
}

}  // namespace obra
