// The three per-call stages of the Winograd F(6x6, 3x3) convolution, written
// once and built with the other convolution kernels
// (obraconv_neon_kernels_impl.h includes this file; internal linkage).
//
// An 8x8 block is kept as 64 values at index 8·column + row; the stages move
// it as 16 groups of 4 (group r holds values 4r .. 4r+3), one row of 4
// floats per group and tile, rows 8 floats apart.

namespace obra {
namespace {

// to[0..3] = the columns of the 4x4 matrix whose rows are a, b, c, d.
inline void Transpose4(float32x4_t a, float32x4_t b, float32x4_t c, float32x4_t d,
                       float32x4_t* to) {
  float m[16];
  vst1q_f32(m, a);
  vst1q_f32(m + 4, b);
  vst1q_f32(m + 8, c);
  vst1q_f32(m + 12, d);
  float t[16];
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) t[4 * i + j] = m[4 * j + i];
  }
  for (int i = 0; i < 4; ++i) to[i] = vld1q_f32(t + 4 * i);
}

// t = Bᵀ·r over eight lines of 4 lanes.
inline void InputLines(const float32x4_t* r, float32x4_t* t) {
  const float32x4_t c525 = vdupq_n_f32(5.25f), c425 = vdupq_n_f32(4.25f);
  const float32x4_t c125 = vdupq_n_f32(1.25f), c25 = vdupq_n_f32(2.5f);
  const float32x4_t c025 = vdupq_n_f32(0.25f), c05 = vdupq_n_f32(0.5f);
  const float32x4_t c2 = vdupq_n_f32(2.f), c4 = vdupq_n_f32(4.f);
  t[0] = vfmaq_f32(vsubq_f32(r[0], r[6]), vsubq_f32(r[4], r[2]), c525);
  t[7] = vfmaq_f32(vsubq_f32(r[7], r[1]), vsubq_f32(r[3], r[5]), c525);
  float32x4_t a = vfmsq_f32(vaddq_f32(r[2], r[6]), r[4], c425);
  float32x4_t b = vfmsq_f32(vaddq_f32(r[1], r[5]), r[3], c425);
  t[1] = vaddq_f32(a, b);
  t[2] = vsubq_f32(a, b);
  a = vfmsq_f32(vfmaq_f32(r[6], r[2], c025), r[4], c125);
  b = vfmaq_f32(vfmsq_f32(vmulq_f32(r[1], c05), r[3], c25), r[5], c2);
  t[3] = vaddq_f32(a, b);
  t[4] = vsubq_f32(a, b);
  a = vfmaq_f32(r[6], vfmsq_f32(r[2], r[4], c125), c4);
  b = vfmaq_f32(vfmsq_f32(vmulq_f32(r[1], c2), r[3], c25), r[5], c05);
  t[5] = vaddq_f32(a, b);
  t[6] = vsubq_f32(a, b);
}

// o = Aᵀ·m (6 lines from 8) over 4 lanes.
inline void OutputLines(const float32x4_t* m, float32x4_t* o) {
  const float32x4_t s12 = vaddq_f32(m[1], m[2]), d12 = vsubq_f32(m[1], m[2]);
  const float32x4_t s34 = vaddq_f32(m[3], m[4]), d34 = vsubq_f32(m[3], m[4]);
  const float32x4_t s56 = vaddq_f32(m[5], m[6]), d56 = vsubq_f32(m[5], m[6]);
  const float32x4_t c2 = vdupq_n_f32(2.f), c4 = vdupq_n_f32(4.f), c8 = vdupq_n_f32(8.f);
  const float32x4_t c16 = vdupq_n_f32(16.f), c32 = vdupq_n_f32(32.f);
  o[0] = vfmaq_f32(vaddq_f32(vaddq_f32(m[0], s12), s34), s56, c32);
  o[1] = vfmaq_f32(vfmaq_f32(d12, d34, c2), d56, c16);
  o[2] = vfmaq_f32(vfmaq_f32(s12, s34, c4), s56, c8);
  o[3] = vfmaq_f32(vfmaq_f32(d12, d34, c8), d56, c4);
  o[4] = vfmaq_f32(vfmaq_f32(s12, s34, c16), s56, c2);
  o[5] = vaddq_f32(vfmaq_f32(vaddq_f32(m[7], d12), d34, c32), d56);
}

// Bᵀ·d·B of every 8x8 block (rows 6i.., columns 6j..) of `channels` planes
// of the bordered input; tile t = i·tiles_w + j, group r to row r·tiles + t.
void WinogradInputKernel(const float* in, int64_t row, int64_t plane, int32_t channels,
                         int32_t tiles_w, int32_t tiles_h, float* tin, int64_t tin_plane) {
  const int64_t tiles = int64_t{tiles_w} * tiles_h;
  for (int32_t q = 0; q < channels; ++q) {
    float* dst = tin + q * tin_plane;
    for (int32_t i = 0; i < tiles_h; ++i) {
      for (int32_t j = 0; j < tiles_w; ++j) {
        const float* block = in + q * plane + int64_t{6 * i} * row + 6 * j;
        float32x4_t lo[8], hi[8];
        for (int m = 0; m < 8; ++m) {
          lo[m] = vld1q_f32(block + m * row);
          hi[m] = vld1q_f32(block + m * row + 4);
        }
        // Along the rows: line k of t is row k of Bᵀ·d.
        float32x4_t tlo[8], thi[8];
        InputLines(lo, tlo);
        InputLines(hi, thi);
        // Columns of t as lines: col[m] holds rows 0..3, col[8 + m] rows 4..7.
        float32x4_t col[16];
        for (int h = 0; h < 2; ++h) {
          const float32x4_t* src = h == 0 ? tlo : thi;
          for (int k = 0; k < 2; ++k) {
            Transpose4(src[4 * k], src[4 * k + 1], src[4 * k + 2], src[4 * k + 3],
                       col + 8 * k + 4 * h);
          }
        }
        // Along the columns: line l holds column l of V, rows 0..3 (group
        // 2l) and 4..7 (group 2l + 1).
        float32x4_t vlo[8], vhi[8];
        InputLines(col, vlo);
        InputLines(col + 8, vhi);
        const int64_t t = int64_t{i} * tiles_w + j;
        for (int l = 0; l < 8; ++l) {
          vst1q_f32(dst + ((2 * l) * tiles + t) * 8, vlo[l]);
          vst1q_f32(dst + ((2 * l + 1) * tiles + t) * 8, vhi[l]);
        }
      }
    }
  }
}

// M = Σ_q U ⊙ V for every output channel: blocks of 4 output channels with
// input channels in pairs (then an odd last one), reading the kernel block
// in order; then the 1 to 3 channels left over, one at a time.
void WinogradMultiplyKernel(const float* tin, int64_t tin_plane, int32_t channels, int64_t tiles,
                            const float* kernel_tm, int64_t tm_plane, int32_t outputs, float* tout,
                            int64_t tout_plane) {
  const float32x4_t zero = vdupq_n_f32(0.f);
  const int64_t rows = 16 * tiles;
  int32_t p = 0;
  for (; p + 3 < outputs; p += 4) {
    float* o[4];
    for (int j = 0; j < 4; ++j) {
      o[j] = tout + (p + j) * tout_plane;
      for (int64_t t = 0; t < rows; ++t) vst1q_f32(o[j] + t * 8, zero);
    }
    const float* k = kernel_tm + (p / 4) * tm_plane;
    int32_t q = 0;
    for (; q + 1 < channels; q += 2) {
      const float* x0 = tin + q * tin_plane;
      const float* x1 = x0 + tin_plane;
      for (int r = 0; r < 16; ++r, k += 32) {
        float32x4_t kv[8];
        for (int v = 0; v < 8; ++v) kv[v] = vld1q_f32(k + 4 * v);
        for (int64_t t = r * tiles; t < (r + 1) * tiles; ++t) {
          const float32x4_t a = vld1q_f32(x0 + t * 8), b = vld1q_f32(x1 + t * 8);
          for (int j = 0; j < 4; ++j) {
            float32x4_t acc = vld1q_f32(o[j] + t * 8);
            acc = vfmaq_f32(acc, a, kv[2 * j]);
            acc = vfmaq_f32(acc, b, kv[2 * j + 1]);
            vst1q_f32(o[j] + t * 8, acc);
          }
        }
      }
    }
    for (; q < channels; ++q) {
      const float* x0 = tin + q * tin_plane;
      for (int r = 0; r < 16; ++r, k += 16) {
        float32x4_t kv[4];
        for (int v = 0; v < 4; ++v) kv[v] = vld1q_f32(k + 4 * v);
        for (int64_t t = r * tiles; t < (r + 1) * tiles; ++t) {
          const float32x4_t a = vld1q_f32(x0 + t * 8);
          for (int j = 0; j < 4; ++j) {
            vst1q_f32(o[j] + t * 8, vfmaq_f32(vld1q_f32(o[j] + t * 8), a, kv[j]));
          }
        }
      }
    }
  }
  const float* last = kernel_tm + (outputs / 4) * tm_plane;
  for (int32_t j = 0; p < outputs; ++p, ++j) {
    float* o = tout + p * tout_plane;
    for (int64_t t = 0; t < rows; ++t) vst1q_f32(o + t * 8, zero);
    const float* k = last + int64_t{64} * channels * j;
    for (int32_t q = 0; q < channels; ++q) {
      const float* x = tin + q * tin_plane;
      for (int r = 0; r < 16; ++r, k += 4) {
        const float32x4_t kv = vld1q_f32(k);
        for (int64_t t = r * tiles; t < (r + 1) * tiles; ++t) {
          vst1q_f32(o + t * 8, vfmaq_f32(vld1q_f32(o + t * 8), vld1q_f32(x + t * 8), kv));
        }
      }
    }
  }
}

// Aᵀ·M·A of every tile plus the channel's bias (0 without one), stored as
// the 6x6 block at rows 6i.., columns 6j.. of the bordered output.
void WinogradOutputKernel(const float* tout, int64_t tout_plane, int32_t outputs, int32_t tiles_w,
                          int32_t tiles_h, const float* bias, float* out, int64_t row,
                          int64_t plane) {
  const int64_t tiles = int64_t{tiles_w} * tiles_h;
  for (int32_t p = 0; p < outputs; ++p) {
    const float32x4_t b = vdupq_n_f32(bias != nullptr ? bias[p] : 0.f);
    const float* src = tout + p * tout_plane;
    for (int32_t i = 0; i < tiles_h; ++i) {
      for (int32_t j = 0; j < tiles_w; ++j) {
        const int64_t t = int64_t{i} * tiles_w + j;
        // Column l of M: rows 0..3 in group 2l, rows 4..7 in group 2l + 1.
        float32x4_t mlo[8], mhi[8];
        for (int l = 0; l < 8; ++l) {
          mlo[l] = vld1q_f32(src + ((2 * l) * tiles + t) * 8);
          mhi[l] = vld1q_f32(src + ((2 * l + 1) * tiles + t) * 8);
        }
        // Across the columns: zlo[k] holds column k of M·A, rows 0..3.
        float32x4_t zlo[6], zhi[6];
        OutputLines(mlo, zlo);
        OutputLines(mhi, zhi);
        // Rows of M·A as lines: lines[i] columns 0..3, lines[8 + i] columns
        // 4 and 5 in lanes 0 and 1.
        float32x4_t lines[16];
        const float32x4_t zero = vdupq_n_f32(0.f);
        for (int h = 0; h < 2; ++h) {
          const float32x4_t* z = h == 0 ? zlo : zhi;
          Transpose4(z[0], z[1], z[2], z[3], lines + 4 * h);
          Transpose4(z[4], z[5], zero, zero, lines + 8 + 4 * h);
        }
        float32x4_t ylo[6], yhi[6];
        OutputLines(lines, ylo);
        OutputLines(lines + 8, yhi);
        float* block = out + p * plane + int64_t{6 * i} * row + 6 * j;
        for (int k = 0; k < 6; ++k) {
          vst1q_f32(block + k * row, vaddq_f32(ylo[k], b));
          float tail[4];
          vst1q_f32(tail, vaddq_f32(yhi[k], b));
          block[k * row + 4] = tail[0];
          block[k * row + 5] = tail[1];
        }
      }
    }
  }
}

}  // namespace
}  // namespace obra
