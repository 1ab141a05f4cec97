// The direct k x k convolution kernels of the vectorised layer, written once
// and built with the other convolution kernels (obraconv_neon_kernels_impl.h
// includes this file after its helpers; everything has internal linkage).
//
// Each kernel adds, to outputs the caller has started at the bias, the
// products of every input channel in ascending order. A column step covers 4
// outputs of a row; steps cover the output's padded width, so there is no
// scalar tail and the columns past out_w carry values from whatever lies
// right of the valid input. Reads:
//   - stride 1: two or three whole vectors of a row, the shifted windows
//     formed by lane extraction (at most 8 floats past a padded row);
//   - stride 2: two de-interleaving loads of 8 floats (at most 16 past);
//   - stride 4: de-interleaving loads by four of 16 floats, a second one 4
//     floats further for widths 5 and 7, and the 4x4 kernel's plain 16-float
//     windows (at most 28 past).
// The buffers' spare floats after their last row cover these reads.
//
// Every output of the 2x2, 3x3, 5x5 and 7x7 kernels is one fused
// multiply-add chain from its start value in the order (input channel,
// kernel row, kernel column), which is the reference convolution's order;
// the 4x4 stride-4 kernel reduces each window's lanes pairwise instead.

namespace obra {
namespace {

// Lanes N..3 of a, then lanes 0..N-1 of b.
template <int N>
inline float32x4_t Shift(float32x4_t a, float32x4_t b) {
  return vextq_n_f32<N>(a, b);
}

// The K windows of 4 consecutive outputs along one input row for kernel
// columns 0..K-1, stride S; `row` points at the input column of output 0.
template <int K, int S>
inline void LoadWindows(const float* row, float32x4_t* w) {
  if constexpr (S == 1) {
    const float32x4_t r0 = vld1q_f32(row);
    const float32x4_t r1 = vld1q_f32(row + 4);
    w[0] = r0;
    if constexpr (K > 1) w[1] = Shift<1>(r0, r1);
    if constexpr (K > 2) w[2] = Shift<2>(r0, r1);
    if constexpr (K > 3) w[3] = Shift<3>(r0, r1);
    if constexpr (K > 4) w[4] = r1;
    if constexpr (K > 5) {
      const float32x4_t r2 = vld1q_f32(row + 8);
      w[5] = Shift<1>(r1, r2);
      w[6] = Shift<2>(r1, r2);
    }
  } else if constexpr (S == 2) {
    const float32x4x2_t a = vld2q_f32(row);
    const float32x4x2_t b = vld2q_f32(row + 8);
    w[0] = a.val[0];
    w[1] = a.val[1];
    w[2] = Shift<1>(a.val[0], b.val[0]);
    if constexpr (K > 3) w[3] = Shift<1>(a.val[1], b.val[1]);
    if constexpr (K > 4) w[4] = Shift<2>(a.val[0], b.val[0]);
    if constexpr (K > 5) {
      w[5] = Shift<2>(a.val[1], b.val[1]);
      w[6] = Shift<3>(a.val[0], b.val[0]);
    }
  } else {
    static_assert(S == 4, "strides 1, 2 and 4");
    const float32x4x4_t a = vld4q_f32(row);
    for (int j = 0; j < 4 && j < K; ++j) w[j] = a.val[j];
    if constexpr (K > 4) {
      const float32x4x4_t b = vld4q_f32(row + 4);
      for (int j = 0; j < K - 4; ++j) w[4 + j] = b.val[j];
    }
  }
}

// Image and plane extents of one call.
struct DirectExtents {
  int64_t in_row, in_plane, in_image;
  int64_t out_row, out_plane, out_image;
  DirectExtents(const OBRAConvDirectArgs& a)
      : in_row(PaddedRow(a.in_w)),
        in_plane(in_row * a.in_h),
        in_image(in_plane * a.in_c),
        out_row(PaddedRow(a.out_w)),
        out_plane(out_row * a.out_h),
        out_image(out_plane * a.out_c) {}
};

// OP output channels (from p), QP input channels (from q) and RP output rows
// (from y) of one image, kernel K x K at stride S. The inputs of a row are
// loaded once and serve every output channel and output row that uses them.
template <int K, int S, int OP, int QP, int RP>
void DirectPass(const float* in, float* out, const DirectExtents& e, const float* weights,
                int32_t channels, int32_t p, int32_t q, int32_t y) {
  float32x4_t k[OP][QP][K * K];
  for (int o = 0; o < OP; ++o) {
    for (int j = 0; j < QP; ++j) {
      const float* kw = weights + (int64_t{p + o} * channels + q + j) * K * K;
      for (int t = 0; t < K * K; ++t) k[o][j][t] = vdupq_n_f32(kw[t]);
    }
  }
  const float* src = in + int64_t{q} * e.in_plane + int64_t{y} * S * e.in_row;
  float* dst = out + int64_t{p} * e.out_plane + int64_t{y} * e.out_row;
  for (int64_t x = 0; x < e.out_row; x += 4) {
    float32x4_t acc[OP][RP];
    for (int o = 0; o < OP; ++o) {
      for (int r = 0; r < RP; ++r) acc[o][r] = vld1q_f32(dst + o * e.out_plane + r * e.out_row + x);
    }
    for (int j = 0; j < QP; ++j) {
      // Input row i serves output row r through kernel row i - r·S.
      for (int i = 0; i < K + (RP - 1) * S; ++i) {
        float32x4_t w[K];
        LoadWindows<K, S>(src + j * e.in_plane + i * e.in_row + x * S, w);
        for (int r = 0; r < RP; ++r) {
          const int kr = i - r * S;
          if (kr < 0 || kr >= K) continue;
          for (int o = 0; o < OP; ++o) {
            for (int c = 0; c < K; ++c) acc[o][r] = vfmaq_f32(acc[o][r], w[c], k[o][j][kr * K + c]);
          }
        }
      }
    }
    for (int o = 0; o < OP; ++o) {
      for (int r = 0; r < RP; ++r) vst1q_f32(dst + o * e.out_plane + r * e.out_row + x, acc[o][r]);
    }
  }
}

// The rows of OP output channels for QP input channels: pairs of rows when
// RP is 2, then an odd last row alone.
template <int K, int S, int OP, int QP, int RP>
void DirectRows(const float* in, float* out, const DirectExtents& e, const float* weights,
                int32_t channels, int32_t out_h, int32_t p, int32_t q) {
  int32_t y = 0;
  if constexpr (RP == 2) {
    for (; y + 1 < out_h; y += 2) DirectPass<K, S, OP, QP, 2>(in, out, e, weights, channels, p, q, y);
  }
  for (; y < out_h; ++y) DirectPass<K, S, OP, QP, 1>(in, out, e, weights, channels, p, q, y);
}

// Output channels OP at a time (then one by one), input channels QP at a
// time (then one by one) ascending, rows RP at a time; every image.
template <int K, int S, int OP, int QP, int RP>
void DirectKernel(const OBRAConvDirectArgs& a) {
  const DirectExtents e(a);
  for (int32_t b = 0; b < a.images; ++b) {
    const float* in = a.in + b * e.in_image;
    float* out = a.out + b * e.out_image;
    auto channel_block = [&](auto outputs, int32_t p) {
      constexpr int kOP = decltype(outputs)::value;
      int32_t q = 0;
      if constexpr (QP == 2) {
        for (; q + 1 < a.in_c; q += 2) {
          DirectRows<K, S, kOP, 2, RP>(in, out, e, a.weights, a.in_c, a.out_h, p, q);
        }
      }
      for (; q < a.in_c; ++q) DirectRows<K, S, kOP, 1, RP>(in, out, e, a.weights, a.in_c, a.out_h, p, q);
    };
    int32_t p = 0;
    if constexpr (OP == 2) {
      for (; p + 1 < a.out_c; p += 2) channel_block(std::integral_constant<int, 2>(), p);
    }
    for (; p < a.out_c; ++p) channel_block(std::integral_constant<int, 1>(), p);
  }
}

// The stride-4 kernels of width K: any kernel height, the strides and the
// groups of the layer, every image; the weights of a kernel row are loaded
// at every step.
template <int K>
void Stride4Kernel(const OBRAConvDirectArgs& a) {
  if (a.group < 1) return;
  const DirectExtents e(a);
  const int32_t og = a.out_c / a.group;
  const int32_t cg = a.in_c / a.group;
  if (og < 1) return;
  for (int32_t b = 0; b < a.images; ++b) {
    for (int32_t p = 0; p < a.out_c; ++p) {
      const int32_t g = p / og;
      if (g >= a.group) break;  // channels past the last whole group keep the bias
      float* plane = a.out + b * e.out_image + int64_t{p} * e.out_plane;
      for (int32_t i = 0; i < cg; ++i) {
        const float* src = a.in + b * e.in_image + int64_t{g * cg + i} * e.in_plane;
        const float* kq = a.weights + (int64_t{p} * cg + i) * a.kernel_h * K;
        for (int32_t y = 0; y < a.out_h; ++y) {
          float* dst = plane + int64_t{y} * e.out_row;
          const float* top = src + int64_t{y} * a.stride_h * e.in_row;
          for (int64_t x = 0; x < e.out_row; x += 4) {
            float32x4_t acc = vld1q_f32(dst + x);
            for (int32_t r = 0; r < a.kernel_h; ++r) {
              float32x4_t w[K];
              LoadWindows<K, 4>(top + r * e.in_row + x * a.stride_w, w);
              const float* kr = kq + int64_t{r} * K;
              for (int c = 0; c < K; ++c) acc = vfmaq_f32(acc, w[c], vdupq_n_f32(kr[c]));
            }
            vst1q_f32(dst + x, acc);
          }
        }
      }
    }
  }
}

// 4x4 at stride 4: each output's window rows multiplied lane by lane with
// the kernel rows (rows 0 and 2 in one sum, 1 and 3 in another), the two
// sums added and the lanes reduced as (l0 + l1) + (l2 + l3).
void Conv4x4S4Kernel(const OBRAConvDirectArgs& a) {
  const DirectExtents e(a);
  for (int32_t b = 0; b < a.images; ++b) {
    for (int32_t p = 0; p < a.out_c; ++p) {
      float* plane = a.out + b * e.out_image + int64_t{p} * e.out_plane;
      for (int32_t q = 0; q < a.in_c; ++q) {
        const float* src = a.in + b * e.in_image + int64_t{q} * e.in_plane;
        const float* kq = a.weights + (int64_t{p} * a.in_c + q) * 16;
        float32x4_t k[4];
        for (int r = 0; r < 4; ++r) k[r] = vld1q_f32(kq + 4 * r);
        for (int32_t y = 0; y < a.out_h; ++y) {
          float* dst = plane + int64_t{y} * e.out_row;
          const float* top = src + int64_t{y} * 4 * e.in_row;
          for (int64_t x = 0; x < e.out_row; x += 4) {
            float32x4_t s[4];
            for (int l = 0; l < 4; ++l) {
              const float* win = top + 4 * (x + l);
              float32x4_t even = vmulq_f32(vld1q_f32(win), k[0]);
              even = vfmaq_f32(even, vld1q_f32(win + 2 * e.in_row), k[2]);
              float32x4_t odd = vmulq_f32(vld1q_f32(win + e.in_row), k[1]);
              odd = vfmaq_f32(odd, vld1q_f32(win + 3 * e.in_row), k[3]);
              s[l] = vaddq_f32(even, odd);
            }
            const float32x4_t sums = vpaddq_f32(vpaddq_f32(s[0], s[1]), vpaddq_f32(s[2], s[3]));
            vst1q_f32(dst + x, vaddq_f32(vld1q_f32(dst + x), sums));
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace obra
