// The arithmetic of the vectorised convolution and affine layers, written
// once (obraconv_neon_kernels_impl.h) and built twice on x86 like the
// activation kernels: an SSE4.1+FMA unit and a scalar twin giving the same
// bits. The set follows the activation kernels' choice (and their test
// seam): the scalar twin runs whenever the scalar activation set does.
//
// Buffers are single-precision planes whose rows are padded to w rounded up
// to 8 floats. The 1x1, SGEMM and depthwise kernels read and write image 0
// of what they are given, the direct k x k kernels every image.
// Kernels are pure functions over caller memory (no allocation, no lock),
// callable from any thread.
#pragma once

#include <cstdint>

namespace obra {

// One call of a direct k x k kernel: the bordered input and the output as
// `images` images of planes with rows padded to 8 floats, the weights
// (output channel, input channel of the group, kernel row, kernel column).
// Only the stride-4 kernels of widths 3, 5 and 7 read kernel_h, the strides
// and group; the others are square, with the stride their name gives, and
// take every input channel.
struct OBRAConvDirectArgs {
  const float* in;
  int32_t in_w, in_h, in_c;
  float* out;
  int32_t out_w, out_h, out_c;
  int32_t images;
  const float* weights;
  int32_t kernel_h, stride_w, stride_h, group;
};
// Adds every input channel's products to the output (started at the bias by
// the caller), for every column of the output's padded width and every
// image. Reads stay within 28 floats past an input row's padded width.
using OBRAConvDirectKernel = void (*)(const OBRAConvDirectArgs& args);

struct OBRAConvNeonKernels {
  const char* name;
  // Sets every float of `channels` planes of `plane` floats (a multiple of
  // 4) to bias[ch], or 0 when `bias` is null.
  void (*fill_bias)(float* out, int64_t plane, int32_t channels, const float* bias);
  // out[p][i] += Σ_q weights[p·C + q] · in[q][i] over the `plane` floats of
  // each flat plane (a multiple of 8), q ascending.
  void (*conv1x1s1)(const float* in, int32_t channels, float* out, int32_t outputs, int64_t plane,
                    const float* weights);
  // out[p][y][x] += Σ_q weights[p·C + q] · in[q][2y][2x] for every column x
  // of the output's padded width; reads reach at most 8 floats past an
  // input row's padded width.
  void (*conv1x1s2)(const float* in, int32_t in_w, int32_t in_h, int32_t channels, float* out,
                    int32_t out_w, int32_t out_h, int32_t outputs, const float* weights);
  // A kernel one column wide and `kernel_h` rows high, strides (sx, sy),
  // `group` groups: out[p][y][x] += Σ_q Σ_r w · in[q][y·sy + r][x·sx]
  // (q over p's group). Columns past out_w repeat the last valid column.
  void (*conv1xk_strided)(const float* in, int32_t in_w, int32_t in_h, int32_t channels,
                          float* out, int32_t out_w, int32_t out_h, int32_t outputs,
                          const float* weights, int32_t kernel_h, int32_t sx, int32_t sy,
                          int32_t group);
  // The packed 1x1 product: `packed` holds the pixel blocks of the input
  // (planes `packed_plane` floats apart), `kernel_tm` the output-channel
  // blocks (planes `tm_plane` apart); output pixel i of channel p goes to
  // out[p·out_plane + i]. Sums start at bias[p] (0 without a bias).
  void (*sgemm)(const float* packed, int64_t packed_plane, int64_t pixels, int32_t channels,
                const float* kernel_tm, int64_t tm_plane, int32_t outputs, const float* bias,
                float* out, int64_t out_plane);
  // Depthwise k x k, stride s, over `channels` planes: every float of the
  // output's padded rows is overwritten (bias, then the products in kernel
  // order). Reads stay within 16 floats past an input row's width.
  void (*dw3x3s1)(const float* in, int32_t in_w, int32_t in_h, float* out, int32_t out_w,
                  int32_t out_h, int32_t channels, const float* weights, const float* bias);
  void (*dw3x3s2)(const float* in, int32_t in_w, int32_t in_h, float* out, int32_t out_w,
                  int32_t out_h, int32_t channels, const float* weights, const float* bias);
  void (*dw5x5s1)(const float* in, int32_t in_w, int32_t in_h, float* out, int32_t out_w,
                  int32_t out_h, int32_t channels, const float* weights, const float* bias);
  void (*dw5x5s2)(const float* in, int32_t in_w, int32_t in_h, float* out, int32_t out_w,
                  int32_t out_h, int32_t channels, const float* weights, const float* bias);
  // y = fma(x, s, *bias) for a bias, else x·s, over `count` floats (a
  // multiple of 4); `out` may be `in`.
  void (*scale)(const float* in, float* out, int64_t count, float s, const float* bias);
  // y[i] = fma(x[i], a[i], b[i]) over `count` floats (any count).
  void (*fma_row)(const float* in, float* out, int32_t count, const float* a, const float* b);
  // The direct kernels, by kernel size and stride.
  OBRAConvDirectKernel conv2x2s1;
  OBRAConvDirectKernel conv3x3s1;
  OBRAConvDirectKernel conv3x3s2;
  OBRAConvDirectKernel conv3x3s4;
  OBRAConvDirectKernel conv4x4s4;
  OBRAConvDirectKernel conv5x5s1;
  OBRAConvDirectKernel conv5x5s2;
  OBRAConvDirectKernel conv5x5s4;
  OBRAConvDirectKernel conv7x7s1;
  OBRAConvDirectKernel conv7x7s2;
  OBRAConvDirectKernel conv7x7s4;
  // The Winograd F(6x6, 3x3) stages. Blocks keep their 64 values at index
  // 8·column + row as 16 groups of 4; group r of tile t is row r·tiles + t
  // of a channel's plane, rows 8 floats apart.
  // Bᵀ·d·B of the 8x8 blocks at rows 6i, columns 6j of `channels` planes
  // (`row`, `plane` floats apart) into the transformed input.
  void (*winograd_input)(const float* in, int64_t row, int64_t plane, int32_t channels,
                         int32_t tiles_w, int32_t tiles_h, float* tin, int64_t tin_plane);
  // M = Σ_q U ⊙ V per output channel (planes overwritten), from the packed
  // kernel (planes of 4 output channels, the leftovers in the last one).
  void (*winograd_multiply)(const float* tin, int64_t tin_plane, int32_t channels, int64_t tiles,
                            const float* kernel_tm, int64_t tm_plane, int32_t outputs, float* tout,
                            int64_t tout_plane);
  // Aᵀ·M·A plus bias[p] (0 when `bias` is null) into the 6x6 blocks of the
  // bordered output.
  void (*winograd_output)(const float* tout, int64_t tout_plane, int32_t outputs, int32_t tiles_w,
                          int32_t tiles_h, const float* bias, float* out, int64_t row,
                          int64_t plane);
};

// The set this machine runs: the vector set unless the activation kernels
// run their scalar twin.
const OBRAConvNeonKernels& OBRAActiveConvNeonKernels();
const OBRAConvNeonKernels& OBRAScalarConvNeonKernels();
// Null when this build or processor has no vector set.
const OBRAConvNeonKernels* OBRAVectorConvNeonKernels();

}  // namespace obra
