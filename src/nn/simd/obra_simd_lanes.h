// Lane arrays of obra::simd: the storage of the scalar backend and of the
// 8- and 16-bit integer vectors of every x86 backend, with the integer
// operations that are the same in all of them. Pure functions; any thread.
// Included only through nn/simd/obra_simd.h.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>

namespace obra::simd {
inline namespace OBRA_SIMD_NS {

template <typename T, int N>
struct Lanes {
  T v[N];
};

template <typename T, int N>
struct LanesX2 {
  Lanes<T, N> val[2];
};
template <typename T, int N>
struct LanesX4 {
  Lanes<T, N> val[4];
};

using int8x8_t = Lanes<int8_t, 8>;
using int8x16_t = Lanes<int8_t, 16>;
using int16x4_t = Lanes<int16_t, 4>;
using int16x8_t = Lanes<int16_t, 8>;
using int32x4l_t = Lanes<int32_t, 4>;  // the lanes of an int32x4_t

namespace lanes {

template <typename T, int N>
inline Lanes<T, N> Load(const T* p) {
  Lanes<T, N> r;
  std::memcpy(r.v, p, sizeof(r.v));
  return r;
}
template <typename T, int N>
inline void Store(T* p, const Lanes<T, N>& a) {
  std::memcpy(p, a.v, sizeof(a.v));
}
template <typename T, int N>
inline Lanes<T, N> Dup(T x) {
  Lanes<T, N> r;
  for (int i = 0; i < N; ++i) r.v[i] = x;
  return r;
}
template <typename To, typename From>
inline To Saturate(From x) {
  if (x > static_cast<From>(std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
  if (x < static_cast<From>(std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
  return static_cast<To>(x);
}

}  // namespace lanes

inline int8x16_t vld1q_s8(const int8_t* p) { return lanes::Load<int8_t, 16>(p); }
inline int8x8_t vld1_s8(const int8_t* p) { return lanes::Load<int8_t, 8>(p); }
inline int16x8_t vld1q_s16(const int16_t* p) { return lanes::Load<int16_t, 8>(p); }
inline int16x4_t vld1_s16(const int16_t* p) { return lanes::Load<int16_t, 4>(p); }
inline void vst1q_s8(int8_t* p, int8x16_t a) { lanes::Store(p, a); }
inline void vst1_s8(int8_t* p, int8x8_t a) { lanes::Store(p, a); }
inline void vst1q_s16(int16_t* p, int16x8_t a) { lanes::Store(p, a); }
inline void vst1_s16(int16_t* p, int16x4_t a) { lanes::Store(p, a); }
inline int8x16_t vdupq_n_s8(int8_t x) { return lanes::Dup<int8_t, 16>(x); }
inline int16x8_t vdupq_n_s16(int16_t x) { return lanes::Dup<int16_t, 8>(x); }

inline int8x8_t vget_low_s8(int8x16_t a) { return lanes::Load<int8_t, 8>(a.v); }
inline int8x8_t vget_high_s8(int8x16_t a) { return lanes::Load<int8_t, 8>(a.v + 8); }
inline int16x4_t vget_low_s16(int16x8_t a) { return lanes::Load<int16_t, 4>(a.v); }
inline int16x4_t vget_high_s16(int16x8_t a) { return lanes::Load<int16_t, 4>(a.v + 4); }
inline int8x16_t vcombine_s8(int8x8_t lo, int8x8_t hi) {
  int8x16_t r;
  std::memcpy(r.v, lo.v, 8);
  std::memcpy(r.v + 8, hi.v, 8);
  return r;
}
inline int16x8_t vcombine_s16(int16x4_t lo, int16x4_t hi) {
  int16x8_t r;
  std::memcpy(r.v, lo.v, 8);
  std::memcpy(r.v + 4, hi.v, 8);
  return r;
}

inline int16x8_t vaddq_s16(int16x8_t a, int16x8_t b) {
  for (int i = 0; i < 8; ++i) a.v[i] = static_cast<int16_t>(a.v[i] + b.v[i]);  // wraps
  return a;
}
inline int16x8_t vmovl_s8(int8x8_t a) {
  int16x8_t r;
  for (int i = 0; i < 8; ++i) r.v[i] = a.v[i];
  return r;
}
// a·b widened to 16 bits (never overflows).
inline int16x8_t vmull_s8(int8x8_t a, int8x8_t b) {
  int16x8_t r;
  for (int i = 0; i < 8; ++i) r.v[i] = static_cast<int16_t>(a.v[i] * b.v[i]);
  return r;
}
// acc + a·b, the sum wrapping at 16 bits as the instruction does.
inline int16x8_t vmlal_s8(int16x8_t acc, int8x8_t a, int8x8_t b) {
  for (int i = 0; i < 8; ++i) {
    acc.v[i] = static_cast<int16_t>(static_cast<uint16_t>(acc.v[i]) +
                                    static_cast<uint16_t>(a.v[i] * b.v[i]));
  }
  return acc;
}
inline int8x8_t vqmovn_s16(int16x8_t a) {
  int8x8_t r;
  for (int i = 0; i < 8; ++i) r.v[i] = lanes::Saturate<int8_t>(a.v[i]);
  return r;
}

}  // inline namespace OBRA_SIMD_NS
}  // namespace obra::simd
