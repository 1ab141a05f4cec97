// The one source of the convolution and affine kernels. A kernel unit
// defines OBRA_CONV_KERNELS_NAME and OBRA_CONV_KERNELS_GETTER, optionally
// OBRA_SIMD_FORCE_SCALAR, then includes this file once; everything here has
// internal linkage.
//
// Every output is one fused multiply-add chain from its start value with
// the products in the reference convolution's order (input channel, kernel
// row, kernel column), so the direct and depthwise kernels give the
// reference's bits; only the SGEMM single-pixel sum of one output channel
// adds four lanes first.
#include <algorithm>
#include <cmath>
#include <type_traits>

#include "nn/neon/obraconv_neon_kernels.h"
#include "nn/simd/obra_simd.h"

namespace obra {
namespace {

using namespace simd;

// Adds 7 and clears the low three bits: 9 gives 16, 8 stays 8 and 0 stays 0. The kernels derive
// their row and plane distances from it, so it must match how the buffers were laid out.
inline int64_t PaddedRow(int32_t w) { return (int64_t{w} + 7) & ~int64_t{7}; }

// There is no tail loop: a plane that is not a multiple of 4 would be written up to 3 floats past
// its end.
void FillBiasKernel(float* out, int64_t plane, int32_t channels, const float* bias) {
  for (int32_t p = 0; p < channels; ++p) {
    const float32x4_t v = vdupq_n_f32(bias != nullptr ? bias[p] : 0.f);
    float* o = out + p * plane;
    for (int64_t i = 0; i < plane; i += 4) vst1q_f32(o + i, v);
  }
}

// R output planes receive Q input planes' products over a flat plane.
template <int R, int Q>
void Block1x1S1(const float* in, int32_t q, int64_t plane, float* out, int32_t p, int32_t channels,
                const float* weights) {
  // Each weight is broadcast once, before the plane is walked. For p = 8, r = 1, q = 4, j = 2 and
  // 16 channels it is weights[9·16 + 6], that is weights[150].
  float32x4_t k[R][Q];
  for (int r = 0; r < R; ++r) {
    for (int j = 0; j < Q; ++j) k[r][j] = vdupq_n_f32(weights[int64_t{p + r} * channels + q + j]);
  }
  const float* x = in + int64_t{q} * plane;
  float* o = out + int64_t{p} * plane;
  for (int64_t i = 0; i < plane; i += 4) {
    float32x4_t xv[Q];
    for (int j = 0; j < Q; ++j) xv[j] = vld1q_f32(x + j * plane + i);
    for (int r = 0; r < R; ++r) {
      // The sum resumes from what the output holds, so the output needs a start value before the
      // first block, and blocks must come with q ascending to keep each chain in order.
      float32x4_t acc = vld1q_f32(o + r * plane + i);
      for (int j = 0; j < Q; ++j) acc = vfmaq_f32(acc, xv[j], k[r][j]);
      vst1q_f32(o + r * plane + i, acc);
    }
  }
}

// Takes channels Q at a time, then singly: 10 channels at Q = 8 make one block of 8 and two of 1.
// The split changes no bits, because Block1x1S1 reloads the partial sums and goes on with the next
// q.
template <int R, int Q>
void Rows1x1S1(const float* in, int32_t channels, float* out, int32_t p, int64_t plane,
               const float* weights) {
  int32_t q = 0;
  for (; q + Q - 1 < channels; q += Q) Block1x1S1<R, Q>(in, q, plane, out, p, channels, weights);
  for (; q < channels; ++q) Block1x1S1<R, 1>(in, q, plane, out, p, channels, weights);
}

// After the blocks of 8 at most 7 outputs remain, so one `if` is enough for the block of 4.
// Thirteen outputs run as 0 to 7, 8 to 11, then 12 alone.
void Conv1x1S1Kernel(const float* in, int32_t channels, float* out, int32_t outputs, int64_t plane,
                     const float* weights) {
  int32_t p = 0;
  for (; p + 7 < outputs; p += 8) Rows1x1S1<8, 8>(in, channels, out, p, plane, weights);
  if (p + 3 < outputs) {
    Rows1x1S1<4, 4>(in, channels, out, p, plane, weights);
    p += 4;
  }
  for (; p < outputs; ++p) Rows1x1S1<1, 4>(in, channels, out, p, plane, weights);
}

// The even columns 2x .. 2x+6 of a row (one de-interleaving load).
inline float32x4_t EvenColumns(const float* row) { return vld2q_f32(row).val[0]; }

// Output row y reads input row 2y, so in_h must be at least 2·out_h - 1. Padded output columns are
// computed too: with in_w 17 and out_w 9, out_row is 16 and the loads reach input column 31, 8
// floats past the padded row of 24. Those floats affect only output padding, but the memory must
// be readable.
template <int R, int Q>
void Block1x1S2(const float* in, int32_t q, int32_t in_w, int32_t in_h, float* out, int32_t p,
                int32_t out_w, int32_t out_h, int32_t channels, const float* weights) {
  const int64_t in_row = PaddedRow(in_w);
  const int64_t out_row = PaddedRow(out_w);
  const int64_t in_plane = in_row * in_h;
  const int64_t out_plane = out_row * out_h;
  float32x4_t k[R][Q];
  for (int r = 0; r < R; ++r) {
    for (int j = 0; j < Q; ++j) k[r][j] = vdupq_n_f32(weights[int64_t{p + r} * channels + q + j]);
  }
  for (int32_t y = 0; y < out_h; ++y) {
    const float* x = in + int64_t{q} * in_plane + 2 * y * in_row;
    float* o = out + int64_t{p} * out_plane + y * out_row;
    for (int64_t c = 0; c < out_row; c += 8) {
      float32x4_t lo[Q];
      float32x4_t hi[Q];
      for (int j = 0; j < Q; ++j) {
        // Output columns c to c + 7 need input columns 2c to 2c + 14: the first load covers 2c to
        // 2c + 7, the second starts 8 floats later.
        lo[j] = EvenColumns(x + j * in_plane + 2 * c);
        hi[j] = EvenColumns(x + j * in_plane + 2 * c + 8);
      }
      for (int r = 0; r < R; ++r) {
        float32x4_t a = vld1q_f32(o + r * out_plane + c);
        float32x4_t b = vld1q_f32(o + r * out_plane + c + 4);
        for (int j = 0; j < Q; ++j) {
          a = vfmaq_f32(a, lo[j], k[r][j]);
          b = vfmaq_f32(b, hi[j], k[r][j]);
        }
        vst1q_f32(o + r * out_plane + c, a);
        vst1q_f32(o + r * out_plane + c + 4, b);
      }
    }
  }
}

template <int R>
void Rows1x1S2(const float* in, int32_t in_w, int32_t in_h, int32_t channels, float* out,
               int32_t p, int32_t out_w, int32_t out_h, const float* weights) {
  int32_t q = 0;
  for (; q + 3 < channels; q += 4) {
    Block1x1S2<R, 4>(in, q, in_w, in_h, out, p, out_w, out_h, channels, weights);
  }
  for (; q < channels; ++q) {
    Block1x1S2<R, 1>(in, q, in_w, in_h, out, p, out_w, out_h, channels, weights);
  }
}

void Conv1x1S2Kernel(const float* in, int32_t in_w, int32_t in_h, int32_t channels, float* out,
                     int32_t out_w, int32_t out_h, int32_t outputs, const float* weights) {
  int32_t p = 0;
  for (; p + 3 < outputs; p += 4) Rows1x1S2<4>(in, in_w, in_h, channels, out, p, out_w, out_h, weights);
  for (; p < outputs; ++p) Rows1x1S2<1>(in, in_w, in_h, channels, out, p, out_w, out_h, weights);
}

void Conv1xKStridedKernel(const float* in, int32_t in_w, int32_t in_h, int32_t channels,
                          float* out, int32_t out_w, int32_t out_h, int32_t outputs,
                          const float* weights, int32_t kernel_h, int32_t sx, int32_t sy,
                          int32_t group) {
  // A group of 0 would divide by zero below, and an empty output has no last valid column to
  // repeat.
  if (out_w < 1 || group < 1) return;
  const int64_t in_row = PaddedRow(in_w);
  const int64_t out_row = PaddedRow(out_w);
  const int64_t in_plane = in_row * in_h;
  const int64_t out_plane = out_row * out_h;
  // Outputs and input channels per group. With 8 outputs, 4 channels and 2 groups these are 4 and
  // 2, so output 5 belongs to group 1 and reads input channels 2 and 3.
  const int32_t og = outputs / group;
  const int32_t cg = channels / group;
  // Rounds up to whole vectors of 4, not to the padded row: out_w 3 gives one vector, and columns
  // 4 to 7 of the row keep their old contents.
  const int32_t vectors = (out_w + 3) / 4;
  for (int32_t p = 0; p < outputs; ++p) {
    const int32_t g = p / og;
    float* op = out + p * out_plane;
    for (int32_t i = 0; i < cg; ++i) {
      const float* ip = in + int64_t{g * cg + i} * in_plane;
      const float* kq = weights + (int64_t{p} * cg + i) * kernel_h;
      for (int32_t y = 0; y < out_h; ++y) {
        float* orow = op + y * out_row;
        for (int32_t v = 0; v < vectors; ++v) {
          float32x4_t acc = vld1q_f32(orow + 4 * v);
          for (int32_t r = 0; r < kernel_h; ++r) {
            const float* irow = ip + (int64_t{y} * sy + r) * in_row;
            float lanes[4];
            // Strided columns are gathered one by one. The clamp keeps reads inside the valid
            // columns: with out_w 5 and sx 2, the second vector covers columns 4 to 7 and all four
            // lanes read input column 8.
            for (int j = 0; j < 4; ++j) lanes[j] = irow[int64_t{std::min(4 * v + j, out_w - 1)} * sx];
            acc = vfmaq_f32(acc, vld1q_f32(lanes), vdupq_n_f32(kq[r]));
          }
          vst1q_f32(orow + 4 * v, acc);
        }
      }
    }
  }
}

// An R x P tile of the packed product: R output channels (weights R per
// input channel) by P pixels (P per input channel), sums from the bias.
template <int R, int P>
void SgemmTile(const float* kt, const float* xt, int32_t channels, const float* bias, float* out,
               int64_t out_plane) {
  constexpr int V = P / 4;
  float32x4_t acc[R][V];
  for (int r = 0; r < R; ++r) {
    for (int v = 0; v < V; ++v) acc[r][v] = vdupq_n_f32(bias[r]);
  }
  // Both packings advance by one input channel per pass: its P pixels start at q·P and its R
  // weights at q·R. In an 8 x 4 tile, channel 3 reads pixels from float 12 and weights from float
  // 24.
  for (int32_t q = 0; q < channels; ++q) {
    float32x4_t x[V];
    for (int v = 0; v < V; ++v) x[v] = vld1q_f32(xt + q * P + 4 * v);
    for (int r = 0; r < R; ++r) {
      const float32x4_t k = vdupq_n_f32(kt[q * R + r]);
      for (int v = 0; v < V; ++v) acc[r][v] = vfmaq_f32(acc[r][v], x[v], k);
    }
  }
  // The sums stay in registers until every channel is in, then overwrite the output; unlike the
  // 1x1 kernels above, nothing is read back from it.
  for (int r = 0; r < R; ++r) {
    for (int v = 0; v < V; ++v) vst1q_f32(out + r * out_plane + 4 * v, acc[r][v]);
  }
}

// R output channels (R = 4 or 8) of one pixel: the outputs side by side in
// lanes, starting at their biases.
template <int R>
void SgemmPixel(const float* kt, const float* xt, int32_t channels, const float* bias, float* out,
                int64_t out_plane) {
  constexpr int V = R / 4;
  float32x4_t acc[V];
  // Reads R floats of bias, so `bias` must hold an entry for every output of the block.
  for (int v = 0; v < V; ++v) acc[v] = vld1q_f32(bias + 4 * v);
  for (int32_t q = 0; q < channels; ++q) {
    const float32x4_t x = vdupq_n_f32(xt[q]);
    // The roles are swapped against SgemmTile: the pixel is broadcast and the weights fill the
    // lanes, one output channel per lane.
    for (int v = 0; v < V; ++v) acc[v] = vfmaq_f32(acc[v], vld1q_f32(kt + q * R + 4 * v), x);
  }
  for (int v = 0; v < V; ++v) {
    float lanes[4];
    vst1q_f32(lanes, acc[v]);
    // Neighbouring lanes belong to different output planes, so they are stored one at a time: lane
    // 2 of the second vector goes to out[6·out_plane].
    for (int l = 0; l < 4; ++l) out[(4 * v + l) * out_plane] = lanes[l];
  }
}

// One output channel of one pixel: four channels at a time in the lanes,
// the lanes added pairwise, the bias, then the remaining channels.
float SgemmDot(const float* kt, const float* xt, int32_t channels, float bias) {
  float32x4_t acc = vdupq_n_f32(0.f);
  int32_t q = 0;
  for (; q + 3 < channels; q += 4) acc = vfmaq_f32(acc, vld1q_f32(xt + q), vld1q_f32(kt + q));
  // The pairing is spelled out because float addition is not associative; another order could
  // change the last bits and part the vector build from its scalar twin.
  float sum = (vgetq_lane_f32(acc, 0) + vgetq_lane_f32(acc, 1)) +
              (vgetq_lane_f32(acc, 2) + vgetq_lane_f32(acc, 3));
  // The bias enters after the lanes, and the leftover channels follow it. With 6 channels, 0 to 3
  // go through the lanes, then come the bias, channel 4 and channel 5; moving the bias to the
  // start could change the rounding.
  sum += bias;
  for (; q < channels; ++q) sum = fmaf(xt[q], kt[q], sum);
  return sum;
}

// The pixel blocks of one block of R output channels (plane `kt`).
template <int R>
void SgemmOutputs(const float* packed, int64_t packed_plane, int64_t pixels, int32_t channels,
                  const float* kt, const float* bias, float* out, int64_t out_plane) {
  int64_t i = 0;
  for (; i + 7 < pixels; i += 8) {
    SgemmTile<R, 8>(kt, packed + (i / 8) * packed_plane, channels, bias, out + i, out_plane);
  }
  for (; i + 3 < pixels; i += 4) {
    SgemmTile<R, 4>(kt, packed + (i / 8 + (i % 8) / 4) * packed_plane, channels, bias, out + i,
                    out_plane);
  }
  for (; i < pixels; ++i) {
    // Plane number of a single pixel: the blocks of 8 before it, the block of 4 if there was one,
    // then the singles. For 15 pixels, 0 to 7 use plane 0, 8 to 11 plane 1, and 12, 13 and 14
    // planes 2, 3 and 4. The packing must number its planes the same way.
    const float* xt = packed + (i / 8 + (i % 8) / 4 + i % 4) * packed_plane;
    // One output has to take the dot product: SgemmPixel works in vectors of 4 outputs, and R = 1
    // would give it an array of length 0. The compile-time branch keeps that case from being
    // instantiated.
    if constexpr (R == 1) {
      out[i] = SgemmDot(kt, xt, channels, bias[0]);
    } else {
      SgemmPixel<R>(kt, xt, channels, bias, out + i, out_plane);
    }
  }
}

void SgemmKernel(const float* packed, int64_t packed_plane, int64_t pixels, int32_t channels,
                 const float* kernel_tm, int64_t tm_plane, int32_t outputs, const float* bias,
                 float* out, int64_t out_plane) {
  // Stands in for a missing bias. Eight entries cover the widest block, and the pointer is not
  // advanced by p, so every block reads from its start.
  static const float kZeros[8] = {};
  int32_t p = 0;
  for (; p + 7 < outputs; p += 8) {
    SgemmOutputs<8>(packed, packed_plane, pixels, channels, kernel_tm + (p / 8) * tm_plane,
                    bias != nullptr ? bias + p : kZeros, out + p * out_plane, out_plane);
  }
  if (p + 3 < outputs) {
    SgemmOutputs<4>(packed, packed_plane, pixels, channels,
                    kernel_tm + (p / 8 + (p % 8) / 4) * tm_plane,
                    bias != nullptr ? bias + p : kZeros, out + p * out_plane, out_plane);
    p += 4;
  }
  // Kernel planes are numbered like the pixel planes: of 13 outputs, 0 to 7 use plane 0, 8 to 11
  // plane 1 and 12 uses plane 1 + 1 + 0 = 2.
  for (; p < outputs; ++p) {
    SgemmOutputs<1>(packed, packed_plane, pixels, channels,
                    kernel_tm + (p / 8 + (p % 8) / 4 + p % 4) * tm_plane,
                    bias != nullptr ? bias + p : kZeros, out + p * out_plane, out_plane);
  }
}

// Four outputs' inputs at kernel column c: stride 1 a plain load, stride 2
// the even or odd lanes of a de-interleaving load.
template <int S>
inline float32x4_t Window(const float* row, int c) {
  if constexpr (S == 1) {
    return vld1q_f32(row + c);
  } else {
    // An odd column loads from c - 1 and keeps the odd lanes: c = 3 loads floats 2 to 9 and
    // returns 3, 5, 7 and 9. An even c keeps the even lanes, so both cases return c, c + 2, c + 4
    // and c + 6.
    return (c & 1) == 0 ? vld2q_f32(row + c).val[0] : vld2q_f32(row + c - 1).val[1];
  }
}

// Output row y reads the K input rows from y·S on, so in_h must be at least (out_h - 1)·S + K: 4
// output rows of a 3x3 kernel at stride 2 need 9. Borders must already be part of the input, as no
// edge gets special treatment here.
template <int K, int S>
void DepthwiseKernel(const float* in, int32_t in_w, int32_t in_h, float* out, int32_t out_w,
                     int32_t out_h, int32_t channels, const float* weights, const float* bias) {
  // Sets only how many columns one pass covers. Each group of 4 is computed on its own, so the
  // step does not affect the values.
  constexpr int kStep = (K == 3 && S == 2) ? 4 : 8;
  const int64_t in_row = PaddedRow(in_w);
  const int64_t out_row = PaddedRow(out_w);
  for (int32_t g = 0; g < channels; ++g) {
    float32x4_t k[K * K];
    for (int t = 0; t < K * K; ++t) k[t] = vdupq_n_f32(weights[int64_t{g} * K * K + t]);
    const float32x4_t start = vdupq_n_f32(bias != nullptr ? bias[g] : 0.f);
    const float* plane = in + int64_t{g} * in_row * in_h;
    float* oplane = out + int64_t{g} * out_row * out_h;
    for (int32_t y = 0; y < out_h; ++y) {
      const float* top = plane + int64_t{y} * S * in_row;
      float* orow = oplane + y * out_row;
      // Runs over the padded width, so the windows go beyond the valid columns: out_w 9 pads to
      // 16, and at stride 2 the last window starts at input column 30.
      for (int64_t x = 0; x < out_row; x += kStep) {
        for (int half = 0; half < kStep / 4; ++half) {
          const int64_t column = x + 4 * half;
          // Each vector starts afresh from the bias and finishes its whole K x K chain before the
          // store, so old output contents never enter the sum.
          float32x4_t acc = start;
          for (int r = 0; r < K; ++r) {
            const float* row = top + r * in_row + column * S;
            for (int c = 0; c < K; ++c) acc = vfmaq_f32(acc, Window<S>(row, c), k[r * K + c]);
          }
          vst1q_f32(orow + column, acc);
        }
      }
    }
  }
}

void ScaleKernel(const float* in, float* out, int64_t count, float s, const float* bias) {
  const float32x4_t sv = vdupq_n_f32(s);
  if (bias != nullptr) {
    const float32x4_t bv = vdupq_n_f32(*bias);
    for (int64_t i = 0; i < count; i += 4) vst1q_f32(out + i, vfmaq_f32(bv, vld1q_f32(in + i), sv));
  } else {
    // This branch is not the same as a bias of 0: adding +0 would turn a product of -0 into +0. In
    // both branches a vector is loaded before its own place is stored, which is what allows `out`
    // to equal `in`.
    for (int64_t i = 0; i < count; i += 4) vst1q_f32(out + i, vmulq_f32(vld1q_f32(in + i), sv));
  }
}

void FmaRowKernel(const float* in, float* out, int32_t count, const float* a, const float* b) {
  int32_t i = 0;
  for (; i + 3 < count; i += 4) {
    vst1q_f32(out + i, vfmaq_f32(vld1q_f32(b + i), vld1q_f32(in + i), vld1q_f32(a + i)));
  }
  // fmaf rounds once, like a vector lane, so a value does not depend on whether it falls in the
  // tail. A count of 10 leaves elements 8 and 9 here.
  for (; i < count; ++i) out[i] = fmaf(in[i], a[i], b[i]);
}

}  // namespace
}  // namespace obra

#include "nn/neon/obraconv_neon_direct_impl.h"
#include "nn/neon/obraconv_winograd_impl.h"

namespace obra {

// The table is filled by position, so its order must follow the fields of OBRAConvNeonKernels.
// Many entries share a signature: two swapped direct kernels would still compile and then run with
// the wrong size or stride.
const OBRAConvNeonKernels& OBRA_CONV_KERNELS_GETTER() {
  static const OBRAConvNeonKernels kKernels = {
      OBRA_CONV_KERNELS_NAME,
      FillBiasKernel,
      Conv1x1S1Kernel,
      Conv1x1S2Kernel,
      Conv1xKStridedKernel,
      SgemmKernel,
      DepthwiseKernel<3, 1>,
      DepthwiseKernel<3, 2>,
      DepthwiseKernel<5, 1>,
      DepthwiseKernel<5, 2>,
      ScaleKernel,
      FmaRowKernel,
      // 2x2 pairs input channels, 3x3 pairs output channels (and rows at
      // stride 1), 5x5 stride 1 pairs rows.
      DirectKernel<2, 1, 1, 2, 1>,
      DirectKernel<3, 1, 2, 1, 2>,
      DirectKernel<3, 2, 2, 1, 1>,
      Stride4Kernel<3>,
      Conv4x4S4Kernel,
      DirectKernel<5, 1, 1, 1, 2>,
      DirectKernel<5, 2, 1, 1, 1>,
      Stride4Kernel<5>,
      DirectKernel<7, 1, 1, 1, 1>,
      DirectKernel<7, 2, 1, 1, 1>,
      Stride4Kernel<7>,
      WinogradInputKernel,
      WinogradMultiplyKernel,
      WinogradOutputKernel,
  };
  return kKernels;
}

}  // namespace obra
