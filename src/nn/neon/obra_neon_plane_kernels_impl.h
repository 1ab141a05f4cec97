// The one source of the plane kernels. A kernel unit defines
// OBRA_NEON_PLANE_KERNELS_NAME and OBRA_NEON_PLANE_KERNELS_GETTER, optionally
// OBRA_SIMD_FORCE_SCALAR, then includes this file once; everything here has
// internal linkage.
#include <bit>
#include <cmath>

#include "nn/neon/obra_neon_math.h"
#include "nn/neon/obra_neon_plane_kernels.h"
#include "nn/simd/obra_simd.h"

namespace obra {
namespace {

using namespace simd;

// The start of every maximum: the lowest finite single-precision value.
constexpr float kLowest = -3.40282347e38f;

// The accumulator comes first, as in vfmaq_f32. std::fma rounds once, so scalar tails match the
// fused vector lanes.
inline float Fma1(float acc, float a, float b) { return std::fma(a, b, acc); }

// A running maximum that propagates NaN more cheaply than a maximum per
// step: a NaN value never wins the comparison, so it is remembered in a
// mask instead, and a lane that saw one ends as NaN (all bits set). The
// scalar form gives the same bits for the tails.
struct MaxLanes {
  float32x4_t value = vdupq_n_f32(kLowest);
  uint32x4_t nan = vdupq_n_u32(0);
  void Add(float32x4_t v) {
    // Strictly greater, so the earlier value stays on a tie; for 0 and -0 that decides the sign,
    // and MaxScalar must compare the same way.
    value = vbslq_f32(vcgtq_f32(v, value), v, value);
    // Only a NaN differs from itself. ORing in the inverted comparison keeps the lane marked
    // through later calls.
    nan = vorrq_u32(nan, vmvnq_u32(vceqq_f32(v, v)));
  }
  float32x4_t Result() const {
    return vreinterpretq_f32_u32(vorrq_u32(vreinterpretq_u32_f32(value), nan));
  }
};
struct MaxScalar {
  float value = kLowest;
  bool nan = false;
  void Add(float v) {
    value = v > value ? v : value;
    nan = nan || v != v;
  }
  // The same bit pattern as a marked MaxLanes lane, so an output's NaN does not depend on whether
  // the tail loop made it.
  float Result() const { return nan ? std::bit_cast<float>(0xFFFFFFFFu) : value; }
};

// ---------------------------------------------------------------- eltwise

void EltwiseFirst(int32_t op, const float* x, float w, float* out, int64_t count) {
  if (op == 1) {
    const float32x4_t weight = vdupq_n_f32(w);
    // The four eltwise kernels step whole vectors with no tail loop, so a count of 6 would touch 8
    // floats.
    for (int64_t i = 0; i < count; i += 4) vst1q_f32(out + i, vmulq_f32(vld1q_f32(x + i), weight));
    return;
  }
  // Product and maximum both start from a plain copy of input 0; w matters only to the weighted
  // sum.
  for (int64_t i = 0; i < count; i += 4) vst1q_f32(out + i, vld1q_f32(x + i));
}

void EltwiseFirstValue(int32_t op, float x, float w, float* out, int64_t count) {
  const float32x4_t v = vdupq_n_f32(op == 1 ? x * w : x);
  for (int64_t i = 0; i < count; i += 4) vst1q_f32(out + i, v);
}

// Reads out before rewriting it, so one of the *_first kernels must have filled the plane
// beforehand.
void EltwiseFold(int32_t op, const float* x, float w, float* out, int64_t count) {
  switch (op) {
    case 0:
      for (int64_t i = 0; i < count; i += 4) {
        vst1q_f32(out + i, vmulq_f32(vld1q_f32(out + i), vld1q_f32(x + i)));
      }
      break;
    case 1: {
      const float32x4_t weight = vdupq_n_f32(w);
      for (int64_t i = 0; i < count; i += 4) {
        // Fused, so w·x is not rounded before the sum as it is in EltwiseFoldValue. A plane of
        // equal values and the same value repeated can therefore differ in the last bit.
        vst1q_f32(out + i, vfmaq_f32(vld1q_f32(out + i), weight, vld1q_f32(x + i)));
      }
      break;
    }
    default:
      for (int64_t i = 0; i < count; i += 4) {
        vst1q_f32(out + i, vmaxq_f32(vld1q_f32(out + i), vld1q_f32(x + i)));
      }
      break;
  }
}

void EltwiseFoldValue(int32_t op, float x, float w, float* out, int64_t count) {
  // The weighted term is one product, rounded before the sum.
  const float32x4_t v = vdupq_n_f32(op == 1 ? x * w : x);
  for (int64_t i = 0; i < count; i += 4) {
    const float32x4_t y = vld1q_f32(out + i);
    vst1q_f32(out + i, op == 0 ? vmulq_f32(y, v) : op == 1 ? vaddq_f32(y, v) : vmaxq_f32(y, v));
  }
}

// ---------------------------------------------------------------- pooling

// Lanes p[0], p[S], p[2S], p[3S]; S = 0 gathers with the run-time stride.
template <int S>
inline float32x4_t LoadStrided(const float* p, int32_t stride) {
  if constexpr (S == 1) {
    return vld1q_f32(p);
  } else if constexpr (S == 2) {
    // Loads p[0] to p[7] and keeps the even elements, one float beyond the last lane used, p[6].
    return vld2q_f32(p).val[0];
  } else if constexpr (S == 4) {
    // Loads p[0] to p[15] but keeps only p[0], p[4], p[8] and p[12]. The three floats after p[12]
    // are why rows need readable space past their last valid column.
    return vld4q_f32(p).val[0];
  } else {
    // Touches just the four elements it returns, so other strides read nothing extra.
    const float l[4] = {p[0], p[stride], p[2 * stride], p[3 * stride]};
    return vld1q_f32(l);
  }
}

// One output row: four adjacent outputs per vector over the k×k window, the
// last out_w mod 4 one by one with the same operations in the same order.
template <int S, bool kMax>
void PoolRow(const OBRAPoolPlane& p, const float* in, float* out) {
  const int32_t k = p.k;
  const int32_t s = p.s;
  // Multiplying by the rounded reciprocal is not the same as dividing: for k = 3 the result can
  // differ from sum / 9 in the last bit.
  const float inverse = 1.f / static_cast<float>(k * k);
  int32_t ox = 0;
  for (; ox + 4 <= p.out_w; ox += 4) {
    MaxLanes max;
    float32x4_t sum = vdupq_n_f32(0.f);
    // Lane j belongs to output ox + j, whose window starts s columns after its neighbour's. With s
    // = 2 and ox = 4 the window starts at column 8, and the first load takes columns 8, 10, 12 and
    // 14.
    const float* window = in + int64_t{ox} * s;
    for (int32_t y = 0; y < k; ++y) {
      const float* row = window + y * p.in_stride;
      for (int32_t x = 0; x < k; ++x) {
        const float32x4_t v = LoadStrided<S>(row + x, s);
        if constexpr (kMax) {
          max.Add(v);
        } else {
          sum = vaddq_f32(sum, v);
        }
      }
    }
    vst1q_f32(out + ox, kMax ? max.Result() : vmulq_f32(sum, vdupq_n_f32(inverse)));
  }
  for (; ox < p.out_w; ++ox) {
    MaxScalar max;
    float sum = 0.f;
    const float* window = in + int64_t{ox} * s;
    for (int32_t y = 0; y < k; ++y) {
      const float* row = window + y * p.in_stride;
      for (int32_t x = 0; x < k; ++x) {
        if constexpr (kMax) {
          max.Add(row[x]);
        } else {
          // Row by row from zero, like the vector loop. Float addition is not associative, so
          // another order could change the bits between tail and vector outputs.
          sum = sum + row[x];
        }
      }
    }
    out[ox] = kMax ? max.Result() : sum * inverse;
  }
}

template <int S, bool kMax>
void PoolRows(const OBRAPoolPlane& p, const float* in, float* out) {
  for (int32_t oy = 0; oy < p.out_h; ++oy) {
    // The window moves down s input rows per output row: with s = 2, output row 3 starts at input
    // row 6.
    PoolRow<S, kMax>(p, in + int64_t{oy} * p.s * p.in_stride, out + oy * p.out_stride);
  }
}

template <bool kMax>
void PoolPlaneOf(const OBRAPoolPlane& p, const float* in, float* out) {
  // Strides 1, 2 and 4 have a load of their own; any other, such as 3, takes the gathering form.
  switch (p.s) {
    case 1:
      return PoolRows<1, kMax>(p, in, out);
    case 2:
      return PoolRows<2, kMax>(p, in, out);
    case 4:
      return PoolRows<4, kMax>(p, in, out);
    default:
      return PoolRows<0, kMax>(p, in, out);
  }
}

void PoolPlane(const OBRAPoolPlane& p, const float* in, float* out) {
  // Any other type leaves out unwritten.
  if (p.type == 0) {
    PoolPlaneOf<true>(p, in, out);
  } else if (p.type == 1) {
    PoolPlaneOf<false>(p, in, out);
  }
}

float PoolGlobal(int32_t type, const float* in, int32_t w, int32_t h, int64_t stride) {
  // For w = 10 this is 8: columns 0 to 7 go through the lanes, 8 and 9 through the scalar
  // remainder.
  const int32_t whole = w & ~3;
  float l[4];
  if (type == 0) {
    MaxLanes lanes;
    MaxScalar rest;
    for (int32_t y = 0; y < h; ++y) {
      const float* row = in + y * stride;
      for (int32_t x = 0; x < whole; x += 4) lanes.Add(vld1q_f32(row + x));
      for (int32_t x = whole; x < w; ++x) rest.Add(row[x]);
    }
    // The lanes fold into the scalar maximum. A marked lane arrives as NaN and sets the flag
    // again; when w is below 4 the lanes still hold kLowest, which never wins the comparison.
    vst1q_f32(l, lanes.Result());
    for (float v : l) rest.Add(v);
    return rest.Result();
  }
  float32x4_t lanes = vdupq_n_f32(0.f);
  float rest = 0.f;
  for (int32_t y = 0; y < h; ++y) {
    const float* row = in + y * stride;
    for (int32_t x = 0; x < whole; x += 4) lanes = vaddq_f32(lanes, vld1q_f32(row + x));
    for (int32_t x = whole; x < w; ++x) rest = rest + row[x];
  }
  vst1q_f32(l, lanes);
  // The product is formed in 64 bits because w·h of a large plane can overflow int32_t.
  const float inverse = 1.f / static_cast<float>(int64_t{w} * h);
  // The grouping is fixed on purpose: adding the lanes in another order can round differently and
  // change the result's bits.
  return ((rest + l[2]) + ((l[0] + l[1]) + l[3])) * inverse;
}

// ---------------------------------------------------------------- bilinear

void BilinearRow(const float* in, const uint16_t* x0, const uint16_t* x1, const float* fx,
                 int32_t w, float* out) {
  int32_t x = 0;
  for (; x + 4 <= w; x += 4) {
    // Indices are looked up one by one, as x0 and x1 may repeat or skip columns. out must not
    // overlap in, since a later index can point back to a column already written.
    const float a[4] = {in[x0[x]], in[x0[x + 1]], in[x0[x + 2]], in[x0[x + 3]]};
    const float b[4] = {in[x1[x]], in[x1[x + 1]], in[x1[x + 2]], in[x1[x + 3]]};
    const float32x4_t va = vld1q_f32(a);
    // With a = 2, b = 6 and fx = 0.25 the difference is 4 and the result 3.
    vst1q_f32(out + x, vfmaq_f32(va, vld1q_f32(fx + x), vsubq_f32(vld1q_f32(b), va)));
  }
  for (; x < w; ++x) {
    const float a = in[x0[x]];
    out[x] = Fma1(a, fx[x], in[x1[x]] - a);
  }
}

void BilinearBlend(const float* upper, const float* lower, float fy, int32_t w, float* out) {
  const float32x4_t f = vdupq_n_f32(fy);
  int32_t x = 0;
  for (; x + 4 <= w; x += 4) {
    const float32x4_t u = vld1q_f32(upper + x);
    vst1q_f32(out + x, vfmaq_f32(u, f, vsubq_f32(vld1q_f32(lower + x), u)));
  }
  for (; x < w; ++x) out[x] = Fma1(upper[x], fy, lower[x] - upper[x]);
}

// ---------------------------------------------------------------- spectrogram

void Multiply(const float* x, const float* w, float* out, int32_t count) {
  int32_t i = 0;
  for (; i + 4 <= count; i += 4) vst1q_f32(out + i, vmulq_f32(vld1q_f32(x + i), vld1q_f32(w + i)));
  for (; i < count; ++i) out[i] = x[i] * w[i];
}

void Scale(float* x, float g, int32_t count) {
  const float32x4_t v = vdupq_n_f32(g);
  int32_t i = 0;
  for (; i + 4 <= count; i += 4) vst1q_f32(x + i, vmulq_f32(vld1q_f32(x + i), v));
  for (; i < count; ++i) x[i] = x[i] * g;
}

// Natural logarithm of four lanes: the mantissa in [0.5, 1) folded to
// [sqrt(0.5), sqrt(2)), a degree-8 polynomial, the exponent times ln 2.
// Lanes at or below 0 and NaN lanes give NaN (all bits set).
inline float32x4_t Log4(float32x4_t v) {
  using neon_math::FloatBits;
  const float32x4_t zero = vdupq_n_f32(0.f);
  // A NaN compares false, so this one test singles out zero, negative and NaN lanes; the final OR
  // overwrites whatever the arithmetic below makes of them.
  const uint32x4_t valid = vcgtq_f32(v, zero);
  v = vmaxq_f32(v, zero);
  const uint32x4_t bits = vreinterpretq_u32_f32(v);
  // The biased exponent as a float, without a shift: its bits in place are
  // an exact multiple of 2^23.
  const float32x4_t biased = vmulq_f32(
      vcvtq_f32_s32(vreinterpretq_s32_u32(vandq_u32(bits, vdupq_n_u32(0x7F800000u)))),
      vdupq_n_f32(1.f / 8388608.f));
  // The extra 1 pairs the exponent with a mantissa in [0.5, 1). For v = 8 the biased exponent is
  // 130, so e = 4 and u = 0.5; the fold below then gives e = 3 and x = 0, and the result is 3·ln
  // 2.
  float32x4_t e = vaddq_f32(vsubq_f32(biased, vdupq_n_f32(127.f)), vdupq_n_f32(1.f));
  const float32x4_t u = vreinterpretq_f32_u32(
      vorrq_u32(vandq_u32(bits, vdupq_n_u32(0x807FFFFFu)), vdupq_n_u32(0x3F000000u)));
  const float32x4_t one = vdupq_n_f32(1.f);
  const uint32x4_t small = vcltq_f32(u, FloatBits(0x3F3504F3u));
  e = vsubq_f32(e, vreinterpretq_f32_u32(vandq_u32(small, vreinterpretq_u32_f32(one))));
  float32x4_t x = vsubq_f32(u, one);
  // Small lanes become 2u - 1, the doubled mantissa less 1, which matches the 1 just taken from e.
  x = vbslq_f32(small, vaddq_f32(x, u), x);
  const float32x4_t z = vmulq_f32(x, x);
  float32x4_t p = vfmaq_f32(FloatBits(0xBDEBD1B8u), FloatBits(0x3D9021BBu), x);
  static constexpr uint32_t kCoefficients[7] = {0x3DEF251Au, 0xBDFE5D4Fu, 0x3E11E9BFu, 0xBE2AAE50u,
                                                0x3E4CCEACu, 0xBE7FFFFCu, 0x3EAAAAAAu};
  // Horner's scheme, highest power first, so the order of the table matters. The result enters as
  // ln(1 + x) ≈ x - x²/2 + x³·p, with e·ln 2 added.
  for (uint32_t c : kCoefficients) p = vfmaq_f32(FloatBits(c), p, x);
  const float32x4_t q = vfmaq_f32(vdupq_n_f32(-0.5f), x, p);
  const float32x4_t r = vfmaq_f32(x, FloatBits(0x3F317218u), e);
  const float32x4_t y = vfmaq_f32(r, q, z);
  return vreinterpretq_f32_u32(vorrq_u32(vreinterpretq_u32_f32(y), vmvnq_u32(valid)));
}

void LogSquarePlusOne(float* v, int32_t count) {
  const float32x4_t one = vdupq_n_f32(1.f);
  int32_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const float32x4_t m = vaddq_f32(vld1q_f32(v + i), one);
    // Squaring removes the sign of m, so v = -3 and v = 1 both give ln 4.
    vst1q_f32(v + i, Log4(vmulq_f32(m, m)));
  }
  // The library's logarithm may round differently from Log4, so a value's low bits can depend on
  // whether its index falls in the tail.
  for (; i < count; ++i) v[i] = logf((v[i] + 1.f) * (v[i] + 1.f));
}

}  // namespace

const OBRANeonPlaneKernels& OBRA_NEON_PLANE_KERNELS_GETTER() {
  // Filled by position, so the order must follow the struct's fields. EltwiseFirst and EltwiseFold
  // share a signature, as do their value forms, and swapping them would still compile.
  static const OBRANeonPlaneKernels kKernels = {
      OBRA_NEON_PLANE_KERNELS_NAME,
      EltwiseFirst,
      EltwiseFirstValue,
      EltwiseFold,
      EltwiseFoldValue,
      PoolPlane,
      PoolGlobal,
      BilinearRow,
      BilinearBlend,
      Multiply,
      Scale,
      LogSquarePlusOne,
  };
  return kKernels;
}

}  // namespace obra
