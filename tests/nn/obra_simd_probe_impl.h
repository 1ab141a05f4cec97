// The one body of the obra::simd probes; a probe unit defines
// OBRA_SIMD_PROBE_NAME and OBRA_SIMD_PROBE_GETTER, then includes this file.
// Only the vector header and the probe table are included here.
#include "nn/obra_simd_probe.h"
#include "nn/simd/obra_simd.h"

namespace obra::test {
namespace {

using namespace obra::simd;

// Like the other probes, loads whole registers from plain arrays, runs one operation and stores
// the result, so no vector type crosses into the calling test.
void Max(const float* a, const float* b, float* out) {
  vst1q_f32(out, vmaxq_f32(vld1q_f32(a), vld1q_f32(b)));
}
void Min(const float* a, const float* b, float* out) {
  vst1q_f32(out, vminq_f32(vld1q_f32(a), vld1q_f32(b)));
}
void CvtS32(const float* a, int32_t* out) { vst1q_s32(out, vcvtq_s32_f32(vld1q_f32(a))); }
void CvtF32(const int32_t* a, float* out) { vst1q_f32(out, vcvtq_f32_s32(vld1q_s32(a))); }
void Recpe(const float* a, float* out) { vst1q_f32(out, vrecpeq_f32(vld1q_f32(a))); }
// One Newton step for a reciprocal: 2 - a * b in each lane.
void Recps(const float* a, const float* b, float* out) {
  vst1q_f32(out, vrecpsq_f32(vld1q_f32(a), vld1q_f32(b)));
}
// The addend comes first: a + b * c, rounded once. Fms gives a - b * c in the same order.
void Fma(const float* a, const float* b, const float* c, float* out) {
  vst1q_f32(out, vfmaq_f32(vld1q_f32(a), vld1q_f32(b), vld1q_f32(c)));
}
void Fms(const float* a, const float* b, const float* c, float* out) {
  vst1q_f32(out, vfmsq_f32(vld1q_f32(a), vld1q_f32(b), vld1q_f32(c)));
}
// Same formula as Fma, but the product is rounded before the addition.
void Mla(const float* a, const float* b, const float* c, float* out) {
  vst1q_f32(out, vmlaq_f32(vld1q_f32(a), vld1q_f32(b), vld1q_f32(c)));
}
// Selects bit by bit: a where the mask bit is 1, b where it is 0.
void Bsl(const uint32_t* mask, const float* a, const float* b, float* out) {
  vst1q_f32(out, vbslq_f32(vld1q_u32(mask), vld1q_f32(a), vld1q_f32(b)));
}
void Compare(const float* a, const float* b, uint32_t* gt, uint32_t* ge, uint32_t* eq,
             uint32_t* le) {
  const float32x4_t x = vld1q_f32(a);
  const float32x4_t y = vld1q_f32(b);
  // A true lane becomes all ones and a false one zero; a NaN on either side makes all four
  // comparisons false.
  vst1q_u32(gt, vcgtq_f32(x, y));
  vst1q_u32(ge, vcgeq_f32(x, y));
  vst1q_u32(eq, vceqq_f32(x, y));
  vst1q_u32(le, vcleq_f32(x, y));
}
// Reads eight floats and splits them: even positions go to out[0..3], odd ones to out[4..7].
void Ld2(const float* p, float* out) {
  const float32x4x2_t v = vld2q_f32(p);
  vst1q_f32(out, v.val[0]);
  vst1q_f32(out + 4, v.val[1]);
}
void Ld4(const float* p, float* out) {
  const float32x4x4_t v = vld4q_f32(p);
  for (int i = 0; i < 4; ++i) vst1q_f32(out + 4 * i, v.val[i]);
}
// n is a run-time value here, so this compiles only while the header's vextq_f32 accepts a
// position that isn't a constant; ShlAdd needs the same of its shift.
void Ext(const float* a, const float* b, int n, float* out) {
  vst1q_f32(out, vextq_f32(vld1q_f32(a), vld1q_f32(b), n));
}
void Padd(const float* a, const float* b, float* out) {
  vst1q_f32(out, vpaddq_f32(vld1q_f32(a), vld1q_f32(b)));
}
float Addv(const float* a) { return vaddvq_f32(vld1q_f32(a)); }
void QmovnS32(const int32_t* a, int16_t* out) { vst1_s16(out, vqmovn_s32(vld1q_s32(a))); }
void MlalS16(const int32_t* acc, const int16_t* a, const int16_t* b, int32_t* out) {
  vst1q_s32(out, vmlal_s16(vld1q_s32(acc), vld1_s16(a), vld1_s16(b)));
}
// Eight byte products are widened to 16 bits before they are added to acc.
void MlalS8(const int16_t* acc, const int8_t* a, const int8_t* b, int16_t* out) {
  vst1q_s16(out, vmlal_s8(vld1q_s16(acc), vld1_s8(a), vld1_s8(b)));
}
void QmovnS16(const int16_t* a, int8_t* out) { vst1_s8(out, vqmovn_s16(vld1q_s16(a))); }
void PaddlS16(const int16_t* a, int32_t* out) { vst1q_s32(out, vpaddlq_s16(vld1q_s16(a))); }
void ShlAdd(const int32_t* a, int shift, const int32_t* b, int32_t* out) {
  vst1q_s32(out, vaddq_s32(vshlq_n_s32(vld1q_s32(a), shift), vld1q_s32(b)));
}

}  // namespace

const OBRASimdProbe& OBRA_SIMD_PROBE_GETTER() {
  // Filled by position, so the order must follow the struct's members. Swapping two entries of the
  // same signature, such as Max and Min, would still compile and test the wrong operation.
  static const OBRASimdProbe kProbe = {
      OBRA_SIMD_PROBE_NAME, Max,  Min,  CvtS32, CvtF32,   Recpe,    Recps,   Fma,
      Fms,                  Mla,  Bsl,  Compare, Ld2,     Ld4,      Ext,     Padd,
      Addv,                 QmovnS32, MlalS16, MlalS8, QmovnS16, PaddlS16, ShlAdd,
  };
  return kProbe;
}

}  // namespace obra::test
