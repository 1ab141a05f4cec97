// Scalar backend of obra::simd: every lane computed with the same single
// operation as the SSE backend, so both give the same bits. Pure functions;
// any thread. Included only through nn/simd/obra_simd.h.
#pragma once

namespace obra::simd {
// Represents each four-lane vector as a plain array, so kernels written with the Arm names run
// without vector instructions. Loads copy memory into lanes, Map1 and Map2 apply one lambda per
// lane and return a new vector, and stores copy the lanes back. Comparisons produce masks that the
// bitwise operations and vbslq consume. Work on signs, NaNs and reinterpretation goes through Bits
// and Float rather than arithmetic. obra_simd.h builds further operations such as vmlaq_f32 on
// these primitives, so a changed result here spreads to them.
inline namespace OBRA_SIMD_NS {

using float32x4_t = Lanes<float, 4>;
using int32x4_t = Lanes<int32_t, 4>;
using uint32x4_t = Lanes<uint32_t, 4>;
using float32x4x2_t = LanesX2<float, 4>;
using float32x4x4_t = LanesX4<float, 4>;

namespace detail {

inline uint32_t Bits(float x) {
  uint32_t b;
  // memcpy reads the representation without breaking the aliasing rules, as a pointer cast would.
  std::memcpy(&b, &x, 4);
  return b;
}
inline float Float(uint32_t b) {
  float x;
  std::memcpy(&x, &b, 4);
  return x;
}
// R is named by the caller because the result's lane type can differ from the input's, as in
// conversions; A and F are deduced.
template <typename R, typename A, typename F>
inline R Map1(const A& a, F f) {
  R r;
  for (int i = 0; i < 4; ++i) r.v[i] = f(a.v[i]);
  return r;
}
template <typename R, typename A, typename B, typename F>
inline R Map2(const A& a, const B& b, F f) {
  R r;
  for (int i = 0; i < 4; ++i) r.v[i] = f(a.v[i], b.v[i]);
  return r;
}
// The NaN an Arm max/min returns: a when it is NaN, else b, quietened.
inline float NaNOf(float a, float b) {
  // Setting the top fraction bit turns a signalling NaN into a quiet one and keeps the sign and
  // remaining payload. b is picked only when a is a number, so callers must have found a NaN
  // first.
  return Float(Bits(std::isnan(a) ? a : b) | 0x00400000u);
}

}  // namespace detail

// Here an int32x4_t already is a lane array, so both functions are identities; they exist so that
// the shared code in obra_simd.h can reach lanes without knowing the backend.
inline int32x4l_t ToLanes(int32x4_t a) { return a; }
inline int32x4_t FromLanes(int32x4l_t a) { return a; }

inline float32x4_t vld1q_f32(const float* p) { return lanes::Load<float, 4>(p); }
inline void vst1q_f32(float* p, float32x4_t a) { lanes::Store(p, a); }
inline int32x4_t vld1q_s32(const int32_t* p) { return lanes::Load<int32_t, 4>(p); }
inline void vst1q_s32(int32_t* p, int32x4_t a) { lanes::Store(p, a); }
inline uint32x4_t vld1q_u32(const uint32_t* p) { return lanes::Load<uint32_t, 4>(p); }
inline void vst1q_u32(uint32_t* p, uint32x4_t a) { lanes::Store(p, a); }
inline float32x4_t vdupq_n_f32(float x) { return lanes::Dup<float, 4>(x); }
inline int32x4_t vdupq_n_s32(int32_t x) { return lanes::Dup<int32_t, 4>(x); }
inline uint32x4_t vdupq_n_u32(uint32_t x) { return lanes::Dup<uint32_t, 4>(x); }

inline float32x4_t vaddq_f32(float32x4_t a, float32x4_t b) {
  return detail::Map2<float32x4_t>(a, b, [](float x, float y) { return x + y; });
}
inline float32x4_t vsubq_f32(float32x4_t a, float32x4_t b) {
  return detail::Map2<float32x4_t>(a, b, [](float x, float y) { return x - y; });
}
inline float32x4_t vmulq_f32(float32x4_t a, float32x4_t b) {
  return detail::Map2<float32x4_t>(a, b, [](float x, float y) { return x * y; });
}
// a + b·c with one rounding.
inline float32x4_t vfmaq_f32(float32x4_t a, float32x4_t b, float32x4_t c) {
  float32x4_t r;
  // std::fma rather than b * c + a, since rounding the product separately could change the last
  // bit.
  for (int i = 0; i < 4; ++i) r.v[i] = std::fma(b.v[i], c.v[i], a.v[i]);
  return r;
}
// a - b·c with one rounding.
inline float32x4_t vfmsq_f32(float32x4_t a, float32x4_t b, float32x4_t c) {
  float32x4_t r;
  // Negating b is exact, so the whole expression still rounds once.
  for (int i = 0; i < 4; ++i) r.v[i] = std::fma(-b.v[i], c.v[i], a.v[i]);
  return r;
}
inline float32x4_t vmaxq_f32(float32x4_t a, float32x4_t b) {
  return detail::Map2<float32x4_t>(a, b, [](float x, float y) {
    // NaNs go first because comparisons with them are false and the last line would then simply
    // return y.
    if (std::isnan(x) || std::isnan(y)) return detail::NaNOf(x, y);
    // Equal operands have the same bits except for zeros of opposite sign, where the AND clears
    // the sign: 0x80000000 & 0 is 0.
    if (x == y) return detail::Float(detail::Bits(x) & detail::Bits(y));  // max(-0, +0) = +0
    return x > y ? x : y;
  });
}
inline float32x4_t vminq_f32(float32x4_t a, float32x4_t b) {
  return detail::Map2<float32x4_t>(a, b, [](float x, float y) {
    if (std::isnan(x) || std::isnan(y)) return detail::NaNOf(x, y);
    // The OR keeps the sign bit if either zero has it, and leaves other equal values unchanged.
    if (x == y) return detail::Float(detail::Bits(x) | detail::Bits(y));  // min(-0, +0) = -0
    return x < y ? x : y;
  });
}
inline float32x4_t vabsq_f32(float32x4_t a) {
  return detail::Map1<float32x4_t>(
      a, [](float x) { return detail::Float(detail::Bits(x) & 0x7FFFFFFFu); });
}
inline float32x4_t vnegq_f32(float32x4_t a) {
  return detail::Map1<float32x4_t>(
      a, [](float x) { return detail::Float(detail::Bits(x) ^ 0x80000000u); });
}

inline uint32x4_t vcgtq_f32(float32x4_t a, float32x4_t b) {
  // A true lane is all ones so that it can serve as a bit mask for vbslq. A NaN operand gives 0
  // here and in the other float comparisons.
  return detail::Map2<uint32x4_t>(a, b, [](float x, float y) { return x > y ? ~0u : 0u; });
}
inline uint32x4_t vcgeq_f32(float32x4_t a, float32x4_t b) {
  return detail::Map2<uint32x4_t>(a, b, [](float x, float y) { return x >= y ? ~0u : 0u; });
}
inline uint32x4_t vceqq_f32(float32x4_t a, float32x4_t b) {
  return detail::Map2<uint32x4_t>(a, b, [](float x, float y) { return x == y ? ~0u : 0u; });
}
inline uint32x4_t vcgtq_s32(int32x4_t a, int32x4_t b) {
  return detail::Map2<uint32x4_t>(a, b, [](int32_t x, int32_t y) { return x > y ? ~0u : 0u; });
}
// Bitwise select: bits of b where the mask is set, of c elsewhere.
inline float32x4_t vbslq_f32(uint32x4_t m, float32x4_t b, float32x4_t c) {
  float32x4_t r;
  for (int i = 0; i < 4; ++i) {
    // The selection is per bit, not per lane, so a mask with mixed bits blends the two patterns;
    // comparison masks pick whole lanes.
    r.v[i] = detail::Float((m.v[i] & detail::Bits(b.v[i])) | (~m.v[i] & detail::Bits(c.v[i])));
  }
  return r;
}
inline int32x4_t vbslq_s32(uint32x4_t m, int32x4_t b, int32x4_t c) {
  int32x4_t r;
  for (int i = 0; i < 4; ++i) {
    r.v[i] = static_cast<int32_t>((m.v[i] & static_cast<uint32_t>(b.v[i])) |
                                  (~m.v[i] & static_cast<uint32_t>(c.v[i])));
  }
  return r;
}
inline uint32x4_t vandq_u32(uint32x4_t a, uint32x4_t b) {
  return detail::Map2<uint32x4_t>(a, b, [](uint32_t x, uint32_t y) { return x & y; });
}
inline uint32x4_t vorrq_u32(uint32x4_t a, uint32x4_t b) {
  return detail::Map2<uint32x4_t>(a, b, [](uint32_t x, uint32_t y) { return x | y; });
}
inline uint32x4_t veorq_u32(uint32x4_t a, uint32x4_t b) {
  return detail::Map2<uint32x4_t>(a, b, [](uint32_t x, uint32_t y) { return x ^ y; });
}
inline uint32x4_t vmvnq_u32(uint32x4_t a) {
  return detail::Map1<uint32x4_t>(a, [](uint32_t x) { return ~x; });
}

inline uint32x4_t vreinterpretq_u32_f32(float32x4_t a) {
  return detail::Map1<uint32x4_t>(a, [](float x) { return detail::Bits(x); });
}
inline float32x4_t vreinterpretq_f32_u32(uint32x4_t a) {
  return detail::Map1<float32x4_t>(a, [](uint32_t x) { return detail::Float(x); });
}
inline int32x4_t vreinterpretq_s32_f32(float32x4_t a) {
  return detail::Map1<int32x4_t>(a, [](float x) { return static_cast<int32_t>(detail::Bits(x)); });
}
inline float32x4_t vreinterpretq_f32_s32(int32x4_t a) {
  return detail::Map1<float32x4_t>(
      a, [](int32_t x) { return detail::Float(static_cast<uint32_t>(x)); });
}
inline uint32x4_t vreinterpretq_u32_s32(int32x4_t a) {
  return detail::Map1<uint32x4_t>(a, [](int32_t x) { return static_cast<uint32_t>(x); });
}
inline int32x4_t vreinterpretq_s32_u32(uint32x4_t a) {
  return detail::Map1<int32x4_t>(a, [](uint32_t x) { return static_cast<int32_t>(x); });
}

// Truncation toward zero, saturating; NaN gives 0.
inline int32x4_t vcvtq_s32_f32(float32x4_t a) {
  return detail::Map1<int32x4_t>(a, [](float x) -> int32_t {
    // The three checks must precede the cast, which is undefined in C++ for NaN and for values
    // outside the int32_t range.
    if (std::isnan(x)) return 0;
    // The bound is 2^31, because the largest int32_t, 2147483647, has no exact float. The lower
    // test is strict since -2^31 itself fits.
    if (x >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
    if (x < -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(x);
  });
}
inline float32x4_t vcvtq_f32_s32(int32x4_t a) {
  // Integers beyond 24 significant bits may be rounded: 16777217 becomes 16777216 in the default
  // rounding mode.
  return detail::Map1<float32x4_t>(a, [](int32_t x) { return static_cast<float>(x); });
}
inline int32x4_t vaddq_s32(int32x4_t a, int32x4_t b) {
  return detail::Map2<int32x4_t>(a, b, [](int32_t x, int32_t y) {
    // Unsigned addition wraps, whereas signed overflow would be undefined: 2147483647 + 1 gives
    // -2147483648.
    return static_cast<int32_t>(static_cast<uint32_t>(x) + static_cast<uint32_t>(y));
  });
}
inline int32x4_t vsubq_s32(int32x4_t a, int32x4_t b) {
  return detail::Map2<int32x4_t>(a, b, [](int32_t x, int32_t y) {
    return static_cast<int32_t>(static_cast<uint32_t>(x) - static_cast<uint32_t>(y));
  });
}
// Shift left by n (0..31), bits shifted out are lost.
inline int32x4_t vshlq_n_s32(int32x4_t a, int n) {
  // The shift is done unsigned so that bits may move into the sign position: 0x40000000 shifted by
  // 1 becomes the smallest int32_t.
  return detail::Map1<int32x4_t>(
      a, [n](int32_t x) { return static_cast<int32_t>(static_cast<uint32_t>(x) << n); });
}

// The Arm reciprocal estimate, bit for bit.
inline float32x4_t vrecpeq_f32(float32x4_t a) {
  // An input of 2.0 gives 0.4990234375, so callers needing more precision multiply by vrecpsq_f32
  // of input and estimate: 2 - 2 * 0.4990234375 = 1.001953125, which brings the product to about
  // 0.499998.
  return detail::Map1<float32x4_t>(
      a, [](float x) { return detail::Float(FrecpeBits(detail::Bits(x))); });
}
// The Arm reciprocal step: 2 - a·b with one rounding; infinity times zero
// gives exactly 2.
inline float32x4_t vrecpsq_f32(float32x4_t a, float32x4_t b) {
  return detail::Map2<float32x4_t>(a, b, [](float x, float y) {
    // Handled apart because fma would return NaN for infinity times zero. With 2 as the factor, a
    // refinement step leaves an estimate of zero or infinity as it is.
    if ((std::isinf(x) && y == 0.0f) || (x == 0.0f && std::isinf(y))) return 2.0f;
    return std::fma(-x, y, 2.0f);
  });
}

}  // inline namespace OBRA_SIMD_NS
}  // namespace obra::simd
