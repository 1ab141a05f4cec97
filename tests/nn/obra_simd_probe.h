// Test probes of obra::simd: each operation of the vector header run on four
// lanes of plain arrays, built once per backend (obra_simd_probe_*.cc), so a
// test compares both backends with each other and with the Arm results
// without compiling test code for wider instructions.
#pragma once

#include <cstdint>

namespace obra::test {

struct OBRASimdProbe {
  const char* name;
  void (*max)(const float* a, const float* b, float* out);
  void (*min)(const float* a, const float* b, float* out);
  void (*cvt_s32)(const float* a, int32_t* out);
  void (*cvt_f32)(const int32_t* a, float* out);
  void (*recpe)(const float* a, float* out);
  void (*recps)(const float* a, const float* b, float* out);
  void (*fma)(const float* a, const float* b, const float* c, float* out);
  void (*fms)(const float* a, const float* b, const float* c, float* out);
  void (*mla)(const float* a, const float* b, const float* c, float* out);
  void (*bsl)(const uint32_t* mask, const float* a, const float* b, float* out);
  void (*compare)(const float* a, const float* b, uint32_t* gt, uint32_t* ge, uint32_t* eq,
                  uint32_t* le);
  void (*ld2)(const float* p, float* out8);
  void (*ld4)(const float* p, float* out16);
  void (*ext)(const float* a, const float* b, int n, float* out);
  void (*padd)(const float* a, const float* b, float* out);
  float (*addv)(const float* a);
  void (*qmovn_s32)(const int32_t* a, int16_t* out);
  void (*mlal_s16)(const int32_t* acc, const int16_t* a, const int16_t* b, int32_t* out);
  void (*mlal_s8)(const int16_t* acc, const int8_t* a, const int8_t* b, int16_t* out);
  void (*qmovn_s16)(const int16_t* a, int8_t* out);
  void (*paddl_s16)(const int16_t* a, int32_t* out);
  void (*shl_add)(const int32_t* a, int shift, const int32_t* b, int32_t* out);
};

const OBRASimdProbe& ScalarSimdProbe();
// Null when this build has no SSE4.1+FMA probe or the processor lacks them.
const OBRASimdProbe* VectorSimdProbe();

}  // namespace obra::test
