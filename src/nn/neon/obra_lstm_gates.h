// The scalar part of one LSTM unit's step, shared by every kernel that
// computes the gates' four-lane dot products (the four-lane set and its
// scalar twin, and the wide AVX2 form): the fixed order in which the lanes
// fold into the running sums, the fused tails, the gate functions and the
// cell update. One definition, so every form gives the same bits. The
// functions are static: each unit keeps its own copy, built with its own
// instruction set (a shared inline copy from the FMA unit could otherwise
// end up in the scalar twin).
#pragma once

#include <cmath>
#include <cstdint>

namespace obra {
namespace lstm_gates {

// The logistic function of the gates: single-precision exponential, add
// and divide in double.
static inline float Sigmoid(float a) { return static_cast<float>(1.0 / (static_cast<double>(expf(-a)) + 1.0)); }

// The input products' lanes into the running sum (which starts at bias1),
// then the columns from `from` to `to` past the whole groups of four, fused
// one by one (tail[0] is the weight of column `from`).
static inline float FoldInput(const float l[4], float a, const float* tail, const float* x, int32_t from,
                              int32_t to) {
  a = (l[1] + a) + ((l[0] + l[2]) + l[3]);
  for (int32_t i = from; i < to; ++i) a = fmaf(tail[i - from], x[i], a);
  return a;
}

// The recurrent products' lanes, their tail, then bias2.
static inline float FoldRecurrent(const float l[4], float a, const float* tail, const float* h, int32_t from,
                                  int32_t to, float bias2) {
  a = ((l[1] + a) + (l[0] + l[2])) + l[3];
  for (int32_t i = from; i < to; ++i) a = fmaf(tail[i - from], h[i], a);
  return a + bias2;
}

// Gates i, f, g, o from their sums; updates the cell and writes the output.
static inline void Cell(const float a[4], float* c, float* y) {
  const float gate_i = Sigmoid(a[0]);
  const float gate_f = Sigmoid(a[1]);
  const float gate_g = tanhf(a[2]);
  const float gate_o = Sigmoid(a[3]);
  const float cell = fmaf(*c, gate_f, gate_g * gate_i);
  *c = cell;
  *y = tanhf(cell) * gate_o;
}

}  // namespace lstm_gates
}  // namespace obra
