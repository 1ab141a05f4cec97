// The inner loops of the vectorised layers, written once
// (obra_neon_kernels_impl.h) and built twice on x86: an SSE4.1+FMA unit and
// a scalar twin, which give the same bits on every input. One start-up check
// of the processor picks the set; arm64 builds have the one set, over the
// Arm vector unit. Which layer class runs never depends on this choice.
//
// The table is chosen once and read-only afterwards; kernels are pure
// functions over caller buffers (no allocation, no lock), callable from any
// thread. SetOBRANeonKernelsForTesting swaps the set; tests call it while no
// layer runs.
#pragma once

#include <cstdint>

namespace obra {

// The LSTM weights of one direction: gate k in i, f, g, o; rows of that
// direction only (row j for unit j).
struct OBRALstmKernelWeights {
  const float* input[4];      // H rows of I weights
  const float* recurrent[4];  // H rows of H weights
  const float* bias1[4];      // H entries, added first
  const float* bias2[4];      // H entries, added after the products
};

struct OBRANeonKernels {
  const char* name;  // "sse4.1+fma", "scalar" or "neon"
  // Element-wise over `count` floats (a multiple of 4); `out` may be `in`.
  void (*sigmoid)(const float* in, float* out, int64_t count);
  // max(x, 0): a NaN stays NaN.
  void (*relu_max)(const float* in, float* out, int64_t count);
  // x > 0 ? x : 0 by select: a NaN becomes 0.
  void (*relu_select)(const float* in, float* out, int64_t count);
  // x >= 0 ? x : x·slope.
  void (*relu_leaky)(const float* in, float* out, int64_t count, float slope);
  // min(max(x, lo), hi), NaN-propagating.
  void (*clip)(const float* in, float* out, int64_t count, float lo, float hi);
  // x <= 0 ? x·slope : x.
  void (*prelu)(const float* in, float* out, int64_t count, float slope);
  // Lane-wise exp256_f32 / vmul_round over `count` floats (a multiple of 4).
  void (*exp256)(const float* in, float* out, int64_t count);
  void (*mul_round)(const float* a, const float* b, int32_t* out, int64_t count);
  // y[o] = ((l0 + l1) + bias[o]) + (l2 + l3) of the four-lane dot product of
  // x[0..width) and row o (at o·row_length) of `weights`, for o < outputs.
  // Lanes at width and beyond count as 0; the vector reads reach up to
  // width rounded up to 4 in x and in the last row. Rows run four at a time
  // (four independent chains), each summed as if alone: same bits as one row
  // per pass, and the vector set and the scalar twin stay bit-identical.
  void (*linear)(const float* x, int32_t width, const float* weights, int64_t row_length,
                 const float* bias, int32_t outputs, float* y);
  // One LSTM step of one direction: reads x[0..inputs) and h[0..units),
  // updates c[0..units) and writes y[0..units). `y` must not alias `h`.
  // Units run two at a time (eight chains per load), each summed as alone.
  void (*lstm_step)(const OBRALstmKernelWeights& w, int32_t inputs, int32_t units, const float* x,
                    const float* h, float* c, float* y);
};

// The set this machine runs (chosen on first use).
const OBRANeonKernels& OBRAActiveNeonKernels();
// The scalar twin (every machine) and the SSE4.1+FMA set (null when this
// build or processor has none; the arm64 set there).
const OBRANeonKernels& OBRAScalarNeonKernels();
const OBRANeonKernels* OBRAVectorNeonKernels();
// Test seam: runs `kernels` until called again with null (back to the
// machine's choice).
void SetOBRANeonKernelsForTesting(const OBRANeonKernels* kernels);

}  // namespace obra
