// The inner loops of the vectorised 8-bit LSTM and fully connected layers,
// written once (obra_int8_kernels_impl.h) and built twice on x86: an
// SSE4.1+FMA unit and a scalar twin giving the same bits. The vector set runs
// where the vectorised layers' kernels run (the same processor check).
//
// Kernels are pure functions over caller memory (no allocation, no lock),
// callable from any thread. SetOBRAInt8KernelsForTesting swaps the set;
// tests call it while no layer runs.
#pragma once

#include <cstdint>

namespace obra {

struct OBRAInt8Kernels {
  const char* name;  // "sse4.1+fma", "scalar" or "neon"
  // The exact 32-bit sum of a[i]·b[i] for i < n: eight products at a time as
  // 16-bit values, neighbouring pairs added into four 32-bit lanes, the lanes
  // added at the end, the last n mod 8 products one by one.
  int32_t (*dot)(const int8_t* a, const int8_t* b, int32_t n);
  // The approximate LSTM gate functions of four units, from the four
  // pre-activations of gates i, f, g, o: lane-wise exponentials and the
  // unrefined 8-bit reciprocal estimate. Updates c[0..4) and writes the
  // hidden values hidden[0..4).
  void (*lstm_gates4)(const float* pi, const float* pf, const float* pg, const float* po, float* c,
                      float* hidden);
  // Eight units as two blocks of four; each hidden value times s_out is
  // rounded half away from zero and narrowed with saturation into out[0..8).
  void (*lstm_gates8_int8)(const float* pi, const float* pf, const float* pg, const float* po,
                           float* c, float s_out, int8_t* out);
};

const OBRAInt8Kernels& OBRAActiveInt8Kernels();
const OBRAInt8Kernels& OBRAScalarInt8Kernels();
// Null when this build or processor has no vector set.
const OBRAInt8Kernels* OBRAVectorInt8Kernels();
void SetOBRAInt8KernelsForTesting(const OBRAInt8Kernels* kernels);

// The 32-bit sum of byte products: one by one, or through the active dot
// kernel when `vector`. Both are exact; a sum too large for 32 bits wraps
// (unsigned arithmetic, no signed overflow).
inline int32_t OBRAInt8Dot(const int8_t* a, const int8_t* b, int32_t n, bool vector) {
  if (vector) return OBRAActiveInt8Kernels().dot(a, b, n);
  uint32_t sum = 0;
  for (int32_t i = 0; i < n; ++i) sum += static_cast<uint32_t>(int32_t{a[i]} * int32_t{b[i]});
  return static_cast<int32_t>(sum);
}

}  // namespace obra
