// The row kernels behind the vector quantisation forms, written once
// (obraquantize_kernels_impl.h) and built twice on x86: an SSE4.1+FMA unit
// and a scalar twin giving the same bits. The vector set runs where the
// vectorised layers' kernels run (the same processor check).
//
// Kernels are pure functions over caller memory (no allocation, no lock),
// callable from any thread. SetOBRAQuantKernelsForTesting swaps the set;
// tests call it while no layer runs.
#pragma once

#include <cstdint>

namespace obra {

struct OBRAQuantKernels {
  const char* name;  // "sse4.1+fma", "scalar" or "neon"
  // dst[i] = round(src[i] × scale) saturated, groups of 8 then float2int8.
  void (*quantize)(const float* src, int8_t* dst, float scale, int64_t n);
  // The same with one scale per element.
  void (*quantize_each)(const float* src, int8_t* dst, const float* scales, int64_t n);
  // dst[i] = r × (float)src[i].
  void (*dequantize)(const int8_t* src, float* dst, float r, int64_t n);
  // Lowers lo / raises hi over p[0..n): four running lanes, then the tail.
  void (*range)(const float* p, int64_t n, float& lo, float& hi);
};

const OBRAQuantKernels& OBRAActiveQuantKernels();
const OBRAQuantKernels& OBRAScalarQuantKernels();
// Null when this build or processor has no vector set.
const OBRAQuantKernels* OBRAVectorQuantKernels();
void SetOBRAQuantKernelsForTesting(const OBRAQuantKernels* kernels);

}  // namespace obra
