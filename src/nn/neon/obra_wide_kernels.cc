#include "nn/neon/obra_wide_kernels.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define OBRA_WIDE_KERNELS 1
#endif

#if defined(OBRA_WIDE_KERNELS)
// Everything from here to the chooser is built for AVX2 and FMA, the shared
// gate arithmetic included (its static functions get their own copy here, in
// which fmaf is the instruction rather than a library call). The standard
// headers come first, so no inline function of theirs is built for AVX2.
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#include "nn/neon/obra_lstm_gates.h"
#include "nn/neon/obra_wide_gates.h"
#endif

namespace obra {

#if defined(OBRA_WIDE_KERNELS)
namespace {

constexpr int32_t kBlock = 8;  // floats per packed block: two rows of four columns

int64_t Blocks(int32_t width) { return (int64_t{width} + 3) / 4; }

int64_t PackedSize(int32_t width, int32_t outputs) {
  if (width <= 0 || outputs <= 0) return 0;
  return (int64_t{outputs} + 1) / 2 * Blocks(width) * kBlock;
}

void Pack(const float* weights, int64_t row_length, int32_t width, int32_t outputs, float* packed) {
  const int64_t blocks = Blocks(width);
  std::memset(packed, 0, sizeof(float) * static_cast<size_t>(PackedSize(width, outputs)));
  for (int32_t o = 0; o < outputs; ++o) {
    const float* row = weights + o * row_length;
    float* dst = packed + (o / 2) * blocks * kBlock + (o % 2) * 4;
    for (int32_t i = 0; i < width; ++i) dst[(i / 4) * kBlock + i % 4] = row[i];
  }
}

// One pair's two outputs from its accumulator.
__attribute__((target("avx2,fma"))) inline void Finish(__m256 acc, const float* bias, int32_t o, int32_t outputs,
                                                        float* y) {
  float l[8];
  _mm256_storeu_ps(l, acc);
  y[o] = ((l[0] + l[1]) + bias[o]) + (l[2] + l[3]);
  if (o + 1 < outputs) y[o + 1] = ((l[4] + l[5]) + bias[o + 1]) + (l[6] + l[7]);
}

// Four pairs (eight rows) at a time: four independent chains share each
// broadcast of x, as the four-lane kernel's four rows do.
__attribute__((target("avx2,fma"))) void Linear(const float* x, int32_t width, const float* packed,
                                                 const float* bias, int32_t outputs, float* y) {
  if (width <= 0 || outputs <= 0) return;
  const int64_t blocks = Blocks(width);
  const int32_t whole = width / 4;
  const int32_t rest = width - 4 * whole;
  const __m256 keep = _mm256_castsi256_ps(
      _mm256_cmpgt_epi32(_mm256_set1_epi32(rest), _mm256_setr_epi32(0, 1, 2, 3, 0, 1, 2, 3)));
  const int32_t pairs = (outputs + 1) / 2;
  const int64_t pair_floats = blocks * kBlock;
  int32_t p = 0;
  for (; p + 4 <= pairs; p += 4) {
    const float* w0 = packed + p * pair_floats;
    const float* w1 = w0 + pair_floats;
    const float* w2 = w1 + pair_floats;
    const float* w3 = w2 + pair_floats;
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (int32_t b = 0; b < whole; ++b) {
      const __m256 v = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(x + 4 * b));
      a0 = _mm256_fmadd_ps(v, _mm256_loadu_ps(w0 + b * kBlock), a0);
      a1 = _mm256_fmadd_ps(v, _mm256_loadu_ps(w1 + b * kBlock), a1);
      a2 = _mm256_fmadd_ps(v, _mm256_loadu_ps(w2 + b * kBlock), a2);
      a3 = _mm256_fmadd_ps(v, _mm256_loadu_ps(w3 + b * kBlock), a3);
    }
    if (rest > 0) {
      // The cells past the width may hold anything: their lanes keep acc.
      const __m256 v = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(x + 4 * whole));
      a0 = _mm256_blendv_ps(a0, _mm256_fmadd_ps(v, _mm256_loadu_ps(w0 + whole * kBlock), a0), keep);
      a1 = _mm256_blendv_ps(a1, _mm256_fmadd_ps(v, _mm256_loadu_ps(w1 + whole * kBlock), a1), keep);
      a2 = _mm256_blendv_ps(a2, _mm256_fmadd_ps(v, _mm256_loadu_ps(w2 + whole * kBlock), a2), keep);
      a3 = _mm256_blendv_ps(a3, _mm256_fmadd_ps(v, _mm256_loadu_ps(w3 + whole * kBlock), a3), keep);
    }
    Finish(a0, bias, 2 * p, outputs, y);
    Finish(a1, bias, 2 * p + 2, outputs, y);
    Finish(a2, bias, 2 * p + 4, outputs, y);
    Finish(a3, bias, 2 * p + 6, outputs, y);
  }
  for (; p < pairs; ++p) {
    const float* w = packed + p * pair_floats;
    __m256 acc = _mm256_setzero_ps();
    for (int32_t b = 0; b < whole; ++b) {
      const __m256 v = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(x + 4 * b));
      acc = _mm256_fmadd_ps(v, _mm256_loadu_ps(w + b * kBlock), acc);
    }
    if (rest > 0) {
      const __m256 v = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(x + 4 * whole));
      acc = _mm256_blendv_ps(acc, _mm256_fmadd_ps(v, _mm256_loadu_ps(w + whole * kBlock), acc), keep);
    }
    Finish(acc, bias, 2 * p, outputs, y);
  }
}

// The whole blocks, then the columns past them: column by column, gate by
// gate, the units side by side (so four units' weights of one gate and
// column are one load), so that the step touches no row of the unpacked
// weights.
int64_t LstmPackedSize(int32_t columns, int32_t units) {
  if (columns <= 0 || units <= 0) return 0;
  return int64_t{units} * ((columns / 4) * 16 + 4 * (columns % 4));
}

// Where the weight of unit j, gate k and the column `i` past the whole
// blocks lies.
inline int64_t TailOffset(int32_t columns, int32_t units, int32_t j, int k, int32_t i) {
  return int64_t{units} * (columns / 4) * 16 + (int64_t{i} * 4 + k) * units + j;
}

// Gates 0 | 1 of a unit's block in one 256-bit row, gates 2 | 3 in the
// next. Whole groups of four units lie block by block (the four units' rows
// of block b side by side, so a pass over the group reads one stream); the
// one to three units past them follow unit by unit.
inline int64_t UnitRows(int32_t blocks, int32_t units, int32_t j, int64_t* unit_stride, int64_t* block_stride) {
  const int32_t grouped = units & ~3;
  if (j < grouped) {
    *unit_stride = 16;
    *block_stride = 64;
    return int64_t{j / 4} * blocks * 64 + (j % 4) * 16;
  }
  *unit_stride = int64_t{blocks} * 16;
  *block_stride = 16;
  return int64_t{grouped} * blocks * 16 + int64_t{j - grouped} * blocks * 16;
}

void LstmPack(const float* const rows[4], int32_t columns, int32_t units, float* packed) {
  const int32_t blocks = columns / 4;
  for (int32_t j = 0; j < units; ++j) {
    int64_t unit_stride = 0, block_stride = 0;
    const int64_t base = UnitRows(blocks, units, j, &unit_stride, &block_stride);
    for (int32_t b = 0; b < blocks; ++b) {
      float* dst = packed + base + b * block_stride;
      for (int k = 0; k < 4; ++k) {
        const float* src = rows[k] + int64_t{j} * columns + 4 * b;
        for (int l = 0; l < 4; ++l) dst[4 * k + l] = src[l];
      }
    }
    for (int k = 0; k < 4; ++k) {
      for (int32_t i = 4 * blocks; i < columns; ++i) {
        packed[TailOffset(columns, units, j, k, i - 4 * blocks)] = rows[k][int64_t{j} * columns + i];
      }
    }
  }
}

// The four gates' lanes over the whole blocks of v for units j .. j + kUnits
// − 1 past the whole groups: two 256-bit chains per unit, lane for lane the
// four-lane kernel's. The accumulators are named locals, not an array, so
// that they stay in registers through the loop; kUnits is 1 or 2.
template <int kUnits>
__attribute__((target("avx2,fma"))) inline void WideGateLanes(const float* packed, int32_t blocks, int32_t units,
                                                               const float* v, int32_t j,
                                                               float lanes[kUnits][4][4]) {
  int64_t unit = 0, step = 0;
  const float* w = packed + UnitRows(blocks, units, j, &unit, &step);
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, b0 = a0, b1 = a0;
  for (int32_t b = 0; b < blocks; ++b) {
    const __m256 x = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(v + 4 * b));
    const float* p = w + b * step;
    a0 = _mm256_fmadd_ps(_mm256_loadu_ps(p), x, a0);
    a1 = _mm256_fmadd_ps(_mm256_loadu_ps(p + 8), x, a1);
    if constexpr (kUnits == 2) {
      b0 = _mm256_fmadd_ps(_mm256_loadu_ps(p + unit), x, b0);
      b1 = _mm256_fmadd_ps(_mm256_loadu_ps(p + unit + 8), x, b1);
    }
  }
  // Gates 0 and 1 of a unit in its first register, 2 and 3 in its second.
  _mm256_storeu_ps(lanes[0][0], a0);
  _mm256_storeu_ps(lanes[0][2], a1);
  if constexpr (kUnits == 2) {
    _mm256_storeu_ps(lanes[1][0], b0);
    _mm256_storeu_ps(lanes[1][2], b1);
  }
}

// Set once by the chooser before the kernels are handed out: the gate
// functions run eight lanes at a time (they gave the C library's bits).
bool g_vector_gates = false;

// The four gates' sums of units j .. j + kUnits - 1 into sums[k][lane + u],
// one unit and gate at a time.
template <int kUnits>
__attribute__((target("avx2,fma"))) inline void WideSums(const OBRALstmKernelWeights& weights,
                                                          const float* packed_input, const float* packed_recurrent,
                                                          int32_t inputs, int32_t units, const float* x,
                                                          const float* h, int32_t j, float sums[4][8], int lane) {
  const int32_t in_whole = inputs & ~3;
  const int32_t rec_whole = units & ~3;
  float lanes[kUnits][4][4];
  float tail[3];
  WideGateLanes<kUnits>(packed_input, inputs / 4, units, x, j, lanes);
  float a[kUnits][4];
  for (int u = 0; u < kUnits; ++u) {
    for (int k = 0; k < 4; ++k) {
      for (int32_t i = in_whole; i < inputs; ++i) {
        tail[i - in_whole] = packed_input[TailOffset(inputs, units, j + u, k, i - in_whole)];
      }
      a[u][k] = lstm_gates::FoldInput(lanes[u][k], weights.bias1[k][j + u], tail, x, in_whole, inputs);
    }
  }
  WideGateLanes<kUnits>(packed_recurrent, units / 4, units, h, j, lanes);
  for (int u = 0; u < kUnits; ++u) {
    for (int k = 0; k < 4; ++k) {
      for (int32_t i = rec_whole; i < units; ++i) {
        tail[i - rec_whole] = packed_recurrent[TailOffset(units, units, j + u, k, i - rec_whole)];
      }
      sums[k][lane + u] =
          lstm_gates::FoldRecurrent(lanes[u][k], a[u][k], tail, h, rec_whole, units, weights.bias2[k][j + u]);
    }
  }
}

// The chains of a whole group of four units over the whole blocks of v:
// r[2u] holds unit u's gates 0 | 1, r[2u + 1] its gates 2 | 3.
__attribute__((target("avx2,fma"))) inline void GroupChains(const float* packed, int32_t blocks, int32_t units,
                                                             const float* v, int32_t j, __m256 r[8]) {
  int64_t unit = 0, step = 0;
  const float* w = packed + UnitRows(blocks, units, j, &unit, &step);
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, b0 = a0, b1 = a0, c0 = a0, c1 = a0, d0 = a0, d1 = a0;
  for (int32_t b = 0; b < blocks; ++b) {
    const __m256 x = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(v + 4 * b));
    const float* p = w + b * step;
    a0 = _mm256_fmadd_ps(_mm256_loadu_ps(p), x, a0);
    a1 = _mm256_fmadd_ps(_mm256_loadu_ps(p + 8), x, a1);
    b0 = _mm256_fmadd_ps(_mm256_loadu_ps(p + unit), x, b0);
    b1 = _mm256_fmadd_ps(_mm256_loadu_ps(p + unit + 8), x, b1);
    c0 = _mm256_fmadd_ps(_mm256_loadu_ps(p + 2 * unit), x, c0);
    c1 = _mm256_fmadd_ps(_mm256_loadu_ps(p + 2 * unit + 8), x, c1);
    d0 = _mm256_fmadd_ps(_mm256_loadu_ps(p + 3 * unit), x, d0);
    d1 = _mm256_fmadd_ps(_mm256_loadu_ps(p + 3 * unit + 8), x, d1);
  }
  r[0] = a0, r[1] = a1, r[2] = b0, r[3] = b1, r[4] = c0, r[5] = c1, r[6] = d0, r[7] = d1;
}

// Lane m of four units' chains side by side: t[m] holds, in each 128-bit
// half, lane m of units 0..3 (the half's gate).
__attribute__((target("avx2,fma"))) inline void Transpose(__m256 r0, __m256 r1, __m256 r2, __m256 r3, __m256 t[4]) {
  const __m256 u0 = _mm256_unpacklo_ps(r0, r1), u1 = _mm256_unpackhi_ps(r0, r1);
  const __m256 u2 = _mm256_unpacklo_ps(r2, r3), u3 = _mm256_unpackhi_ps(r2, r3);
  t[0] = _mm256_shuffle_ps(u0, u2, 0x44);
  t[1] = _mm256_shuffle_ps(u0, u2, 0xEE);
  t[2] = _mm256_shuffle_ps(u1, u3, 0x44);
  t[3] = _mm256_shuffle_ps(u1, u3, 0xEE);
}

// Four units' values of gates k and k + 1 (one per half).
__attribute__((target("avx2,fma"))) inline __m256 GatePair(const float* const values[4], int k, int32_t j) {
  return _mm256_set_m128(_mm_loadu_ps(values[k + 1] + j), _mm_loadu_ps(values[k] + j));
}

// The four gates' sums of the whole group of units j .. j + 3 into
// sums[k][lane .. lane + 3]: the folds and tails of WideSums, sixteen
// sums at a time in two registers (gates 0 | 1 and 2 | 3), the same
// operations in the same order for each.
__attribute__((target("avx2,fma"))) inline void GroupSums(const OBRALstmKernelWeights& weights,
                                                           const float* packed_input, const float* packed_recurrent,
                                                           int32_t inputs, int32_t units, const float* x,
                                                           const float* h, int32_t j, float sums[4][8], int lane) {
  __m256 r[8], t[4], a[2];
  GroupChains(packed_input, inputs / 4, units, x, j, r);
  const int32_t in_whole = inputs & ~3;
  for (int g = 0; g < 2; ++g) {
    Transpose(r[g], r[2 + g], r[4 + g], r[6 + g], t);
    a[g] = _mm256_add_ps(_mm256_add_ps(t[1], GatePair(weights.bias1, 2 * g, j)),
                         _mm256_add_ps(_mm256_add_ps(t[0], t[2]), t[3]));
    for (int32_t i = in_whole; i < inputs; ++i) {
      const float* w = packed_input + TailOffset(inputs, units, j, 2 * g, i - in_whole);
      a[g] = _mm256_fmadd_ps(_mm256_set_m128(_mm_loadu_ps(w + units), _mm_loadu_ps(w)), _mm256_set1_ps(x[i]), a[g]);
    }
  }
  GroupChains(packed_recurrent, units / 4, units, h, j, r);
  const int32_t rec_whole = units & ~3;
  for (int g = 0; g < 2; ++g) {
    Transpose(r[g], r[2 + g], r[4 + g], r[6 + g], t);
    a[g] = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(t[1], a[g]), _mm256_add_ps(t[0], t[2])), t[3]);
    for (int32_t i = rec_whole; i < units; ++i) {
      const float* w = packed_recurrent + TailOffset(units, units, j, 2 * g, i - rec_whole);
      a[g] = _mm256_fmadd_ps(_mm256_set_m128(_mm_loadu_ps(w + units), _mm_loadu_ps(w)), _mm256_set1_ps(h[i]), a[g]);
    }
    a[g] = _mm256_add_ps(a[g], GatePair(weights.bias2, 2 * g, j));
    _mm_storeu_ps(sums[2 * g] + lane, _mm256_castps256_ps128(a[g]));
    _mm_storeu_ps(sums[2 * g + 1] + lane, _mm256_extractf128_ps(a[g], 1));
  }
}

bool VectorGates() { return g_vector_gates; }

// The gate stage of `count` (1 to 8) units from their sums.
__attribute__((target("avx2,fma"))) inline void CellBlock(const float sums[4][8], int32_t count, float* c,
                                                           float* y) {
  if (!g_vector_gates) {
    for (int32_t u = 0; u < count; ++u) {
      const float a[4] = {sums[0][u], sums[1][u], sums[2][u], sums[3][u]};
      lstm_gates::Cell(a, c + u, y + u);
    }
    return;
  }
  if (count == 8) {
    wide_gates::Cell(sums, c, y);
    return;
  }
  float cells[8] = {}, outputs[8];
  for (int32_t u = 0; u < count; ++u) cells[u] = c[u];
  wide_gates::Cell(sums, cells, outputs);
  for (int32_t u = 0; u < count; ++u) {
    c[u] = cells[u];
    y[u] = outputs[u];
  }
}

__attribute__((target("avx2,fma"))) void LstmCell(const float* const sums[4], int32_t units, float* c, float* y) {
  for (int32_t j = 0; j < units; j += 8) {
    const int32_t count = units - j < 8 ? units - j : 8;
    float block[4][8] = {};
    for (int k = 0; k < 4; ++k) {
      for (int32_t u = 0; u < count; ++u) block[k][u] = sums[k][j + u];
    }
    CellBlock(block, count, c + j, y + j);
  }
}

// Eight units at a time: their sums (groups of four units share each
// broadcast of x and h), then their gates side by side.
__attribute__((target("avx2,fma"))) void LstmStep(const OBRALstmKernelWeights& weights, const float* packed_input,
                                                   const float* packed_recurrent, int32_t inputs, int32_t units,
                                                   const float* x, const float* h, float* c, float* y) {
  for (int32_t j = 0; j < units; j += 8) {
    const int32_t count = units - j < 8 ? units - j : 8;
    float sums[4][8] = {};
    int32_t u = 0;
    for (; u + 4 <= count; u += 4) {
      GroupSums(weights, packed_input, packed_recurrent, inputs, units, x, h, j + u, sums, u);
    }
    for (; u + 2 <= count; u += 2) {
      WideSums<2>(weights, packed_input, packed_recurrent, inputs, units, x, h, j + u, sums, u);
    }
    for (; u < count; ++u) WideSums<1>(weights, packed_input, packed_recurrent, inputs, units, x, h, j + u, sums, u);
    CellBlock(sums, count, c + j, y + j);
  }
}

const OBRAWideKernels kWide = {"avx2+fma", PackedSize, Pack, Linear, LstmPackedSize, LstmPack, LstmStep, LstmCell,
                                VectorGates};

}  // namespace
#pragma GCC pop_options
#endif

const OBRAWideKernels* OBRAWideKernelsIfAvailable() {
#if defined(OBRA_WIDE_KERNELS)
  static const OBRAWideKernels* const chosen = [] {
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) {
      return static_cast<const OBRAWideKernels*>(nullptr);
    }
    g_vector_gates = wide_gates::MatchLibrary();
    return &kWide;
  }();
  return chosen;
#else
  return nullptr;
#endif
}

}  // namespace obra
