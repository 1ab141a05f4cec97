// Private building blocks of the FFT: complex arithmetic on single values and
// on four-lane vectors, the small DFT butterflies and the mixed-radix stage
// loop shared by the portable and four-lane routes. Pure functions; no
// allocation. Included only by the FFT sources.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "dsp/fft/ne10_fft.h"

namespace morvik_fft {

using Cpx = ne10_fft_cpx_float32_t;

// Four float lanes. Alignment 4 so that vectors may live anywhere inside a
// plan block or a caller's array (loads and stores are unaligned).
typedef float V4 __attribute__((vector_size(16), aligned(4), may_alias));
typedef int32_t V4i __attribute__((vector_size(16)));

// Lanes picked from one vector, or from two (indices 0-3 from the first,
// 4-7 from the second), in the form each compiler the project builds with
// provides (the fuzz targets are built with clang).
#if defined(__clang__)
#define KIVO_V4_SHUFFLE1(a, i0, i1, i2, i3) __builtin_shufflevector((a), (a), i0, i1, i2, i3)
#define KIVO_V4_SHUFFLE2(a, b, i0, i1, i2, i3) __builtin_shufflevector((a), (b), i0, i1, i2, i3)
#else
#define KIVO_V4_SHUFFLE1(a, i0, i1, i2, i3) __builtin_shuffle((a), V4i{i0, i1, i2, i3})
#define KIVO_V4_SHUFFLE2(a, b, i0, i1, i2, i3) __builtin_shuffle((a), (b), V4i{i0, i1, i2, i3})
#endif

// Four complex values with separated real and imaginary parts.
struct VCpx {
  V4 r;
  V4 i;
};
static_assert(alignof(VCpx) == 4, "four-lane values must allow unaligned storage");

// Eight float lanes, for the later stages of the radix-2/4/8 route. A lane
// set is never returned or passed alone (that would change the calling
// convention between the AVX and the other build of a caller).
typedef float V8 __attribute__((vector_size(32), aligned(4), may_alias));
typedef int32_t V8i __attribute__((vector_size(32)));
struct VCpx8 {
  V8 r;
  V8 i;
};

// The lane-wise complex types, which share the operations below.
template <typename C>
inline constexpr bool kIsLaneCpx = std::is_same_v<C, VCpx> || std::is_same_v<C, VCpx8>;
#define KIVO_FFT_LANE_CPX template <typename C, std::enable_if_t<kIsLaneCpx<C>, int> = 0>

// Butterfly constants.
constexpr float kSqrtHalf = 0.70710677f;         // radix-2/4/8 routes, real kernels
constexpr float kSqrtHalfAnyRadix = 0.70711f;    // radix-8 first stage of the any-radix routes
constexpr float kRadix3Half = 0.5f;
constexpr float kRadix3Sin = 0.8660254f;
constexpr float kRadix5Cos1 = 0.309017f;
constexpr float kRadix5Cos2 = 0.809017f;
constexpr float kRadix5Sin1 = 0.95105654f;
constexpr float kRadix5Sin2 = 0.58778524f;

// Kernels the stage loops must see inlined (a call per butterfly would cost
// more than the butterfly).
#define KIVO_FFT_INLINE inline __attribute__((always_inline))

// x86-64 builds also compile the routines so marked for AVX2 (three-operand
// forms of the same four-lane instructions) and pick one form when the
// library loads. Both forms do the same operations in the same order, with
// no fused multiply-add, so their results are identical. Not under the thread
// sanitizer: it instruments the load-time chooser, which then runs during
// relocation, before the sanitizer's runtime is set up, and every program
// linking the library crashes on start.
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_THREAD__)
#define KIVO_FFT_X86_CLONES __attribute__((flatten, target_clones("avx2", "default")))
#else
#define KIVO_FFT_X86_CLONES
#endif

inline V4 Splat(float v) { return V4{v, v, v, v}; }

// ---- scalar complex ----
inline Cpx Add(Cpx a, Cpx b) { return Cpx{a.r + b.r, a.i + b.i}; }
inline Cpx Sub(Cpx a, Cpx b) { return Cpx{a.r - b.r, a.i - b.i}; }
inline Cpx Mul(Cpx a, Cpx t) { return Cpx{a.r * t.r - a.i * t.i, a.r * t.i + a.i * t.r}; }
inline Cpx Conj(Cpx a) { return Cpx{a.r, -a.i}; }
inline Cpx MulNegI(Cpx a) { return Cpx{a.i, -a.r}; }  // a * (-i)
inline Cpx MulPosI(Cpx a) { return Cpx{-a.i, a.r}; }  // a * (+i)
inline Cpx Scale(Cpx a, float s) { return Cpx{a.r * s, a.i * s}; }
// a * (x + iy) with the factors given apart.
inline Cpx MulParts(Cpx a, float x, float y) { return Cpx{a.r * x - a.i * y, a.r * y + a.i * x}; }

// ---- lane-wise complex, four or eight lanes ----
// Every operation works lane by lane (a float operand multiplies every lane
// alike), so each lane computes what the scalar form computes for it.
KIVO_FFT_LANE_CPX inline C Add(C a, C b) { return C{a.r + b.r, a.i + b.i}; }
KIVO_FFT_LANE_CPX inline C Sub(C a, C b) { return C{a.r - b.r, a.i - b.i}; }
// Every lane by one twiddle.
KIVO_FFT_LANE_CPX inline C Mul(C a, Cpx t) { return C{a.r * t.r - a.i * t.i, a.r * t.i + a.i * t.r}; }
// Lane by lane.
KIVO_FFT_LANE_CPX inline C Mul(C a, C t) { return C{a.r * t.r - a.i * t.i, a.r * t.i + a.i * t.r}; }
KIVO_FFT_LANE_CPX inline C Conj(C a) { return C{a.r, -a.i}; }
KIVO_FFT_LANE_CPX inline C MulNegI(C a) { return C{a.i, -a.r}; }
KIVO_FFT_LANE_CPX inline C MulPosI(C a) { return C{-a.i, a.r}; }
KIVO_FFT_LANE_CPX inline C Scale(C a, float s) { return C{a.r * s, a.i * s}; }
KIVO_FFT_LANE_CPX inline C MulParts(C a, float x, float y) { return C{a.r * x - a.i * y, a.r * y + a.i * x}; }

// Four consecutive interleaved complex values into separated lanes.
inline VCpx LoadInterleaved(const Cpx* p) {
  V4 a;
  V4 b;
  std::memcpy(&a, p, sizeof(a));
  std::memcpy(&b, p + 2, sizeof(b));
  return VCpx{KIVO_V4_SHUFFLE2(a, b, 0, 2, 4, 6), KIVO_V4_SHUFFLE2(a, b, 1, 3, 5, 7)};
}

inline void StoreInterleaved(Cpx* p, VCpx v) {
  const V4 a = KIVO_V4_SHUFFLE2(v.r, v.i, 0, 4, 1, 5);
  const V4 b = KIVO_V4_SHUFFLE2(v.r, v.i, 2, 6, 3, 7);
  std::memcpy(p, &a, sizeof(a));
  std::memcpy(p + 2, &b, sizeof(b));
}

inline Cpx Lane(const VCpx& v, int lane) { return Cpx{v.r[lane], v.i[lane]}; }

// 4x4 transpose of lanes: out[l] lane k = in[k] lane l.
inline void Transpose4(V4& a, V4& b, V4& c, V4& d) {
  const V4 t0 = KIVO_V4_SHUFFLE2(a, b, 0, 4, 1, 5);
  const V4 t1 = KIVO_V4_SHUFFLE2(a, b, 2, 6, 3, 7);
  const V4 t2 = KIVO_V4_SHUFFLE2(c, d, 0, 4, 1, 5);
  const V4 t3 = KIVO_V4_SHUFFLE2(c, d, 2, 6, 3, 7);
  a = KIVO_V4_SHUFFLE2(t0, t2, 0, 1, 4, 5);
  b = KIVO_V4_SHUFFLE2(t0, t2, 2, 3, 6, 7);
  c = KIVO_V4_SHUFFLE2(t1, t3, 0, 1, 4, 5);
  d = KIVO_V4_SHUFFLE2(t1, t3, 2, 3, 6, 7);
}

// ---- forward DFT butterflies, in place on v[0 .. p-1] ----
template <typename T>
KIVO_FFT_INLINE void Butterfly2(T* v) {
  const T a = v[0];
  v[0] = Add(a, v[1]);
  v[1] = Sub(a, v[1]);
}

template <typename T>
KIVO_FFT_INLINE void Butterfly3(T* v) {
  const T t1 = Add(v[1], v[2]);
  const T t2 = Sub(v[1], v[2]);
  const T m = Sub(v[0], Scale(t1, kRadix3Half));
  const T n = MulNegI(Scale(t2, kRadix3Sin));
  v[0] = Add(v[0], t1);
  v[1] = Add(m, n);
  v[2] = Sub(m, n);
}

template <typename T>
KIVO_FFT_INLINE void Butterfly4(T* v) {
  const T s0 = Add(v[0], v[2]);
  const T s1 = Sub(v[0], v[2]);
  const T s2 = Add(v[1], v[3]);
  const T s3 = MulNegI(Sub(v[1], v[3]));
  v[0] = Add(s0, s2);
  v[2] = Sub(s0, s2);
  v[1] = Add(s1, s3);
  v[3] = Sub(s1, s3);
}

template <typename T>
KIVO_FFT_INLINE void Butterfly5(T* v) {
  const T t1 = Add(v[1], v[4]);
  const T t2 = Add(v[2], v[3]);
  const T t3 = Sub(v[1], v[4]);
  const T t4 = Sub(v[2], v[3]);
  const T x0 = v[0];
  const T a1 = Add(x0, Sub(Scale(t1, kRadix5Cos1), Scale(t2, kRadix5Cos2)));
  const T b1 = MulNegI(Add(Scale(t3, kRadix5Sin1), Scale(t4, kRadix5Sin2)));
  const T a2 = Add(x0, Sub(Scale(t2, kRadix5Cos1), Scale(t1, kRadix5Cos2)));
  const T b2 = MulNegI(Sub(Scale(t3, kRadix5Sin2), Scale(t4, kRadix5Sin1)));
  v[0] = Add(x0, Add(t1, t2));
  v[1] = Add(a1, b1);
  v[4] = Sub(a1, b1);
  v[2] = Add(a2, b2);
  v[3] = Sub(a2, b2);
}

template <typename T>
KIVO_FFT_INLINE void Butterfly8(T* v, float sqrt_half) {
  T e[4] = {v[0], v[2], v[4], v[6]};
  T o[4] = {v[1], v[3], v[5], v[7]};
  Butterfly4(e);
  Butterfly4(o);
  o[1] = MulParts(o[1], sqrt_half, -sqrt_half);   // e^(-i pi/4)
  o[2] = MulNegI(o[2]);                           // e^(-i pi/2)
  o[3] = MulParts(o[3], -sqrt_half, -sqrt_half);  // e^(-3i pi/4)
  for (int k = 0; k < 4; ++k) {
    v[k] = Add(e[k], o[k]);
    v[k + 4] = Sub(e[k], o[k]);
  }
}

// The butterfly of radix P (1, 2, 3, 4, 5 or 8; 1 leaves v alone), chosen
// when the stage loop is compiled so that v stays in registers.
template <int P, typename T>
KIVO_FFT_INLINE void ButterflyOf(T* v, float sqrt_half) {
  static_assert(P == 1 || P == 2 || P == 3 || P == 4 || P == 5 || P == 8, "no butterfly");
  if constexpr (P == 2) {
    Butterfly2(v);
  } else if constexpr (P == 3) {
    Butterfly3(v);
  } else if constexpr (P == 4) {
    Butterfly4(v);
  } else if constexpr (P == 5) {
    Butterfly5(v);
  } else if constexpr (P == 8) {
    Butterfly8(v, sqrt_half);
  }
}

// Calls fn(std::integral_constant<int, P>{}) for the run-time radix p (1, 2,
// 3, 4, 5 or 8): the one place a radix becomes a template argument. Returns
// false for any other radix (the allocators never produce one).
template <typename Fn>
inline bool WithRadix(int32_t p, Fn&& fn) {
  switch (p) {
    case 1:
      fn(std::integral_constant<int, 1>{});
      return true;
    case 2:
      fn(std::integral_constant<int, 2>{});
      return true;
    case 3:
      fn(std::integral_constant<int, 3>{});
      return true;
    case 4:
      fn(std::integral_constant<int, 4>{});
      return true;
    case 5:
      fn(std::integral_constant<int, 5>{});
      return true;
    case 8:
      fn(std::integral_constant<int, 8>{});
      return true;
    default:
      return false;
  }
}

// Runs the butterfly for radix p; false for a radix without one.
template <typename T>
inline bool Butterfly(int32_t p, T* v, float sqrt_half) {
  return WithRadix(p, [&](auto radix) { ButterflyOf<decltype(radix)::value>(v, sqrt_half); });
}

// A twiddle as the multiplier of an element: itself for single values, in
// every lane for four-lane values (the same products either way).
KIVO_FFT_INLINE Cpx TwiddleFor(Cpx t, const Cpx* /*element*/) { return t; }
KIVO_FFT_INLINE VCpx TwiddleFor(Cpx t, const VCpx* /*element*/) {
  return VCpx{Splat(t.r), Splat(t.i)};
}

// ---- mixed-radix stage loop ----
// The inverse is the conjugate of the forward transform of the conjugated
// input: every stage conjugates on load and on store and reads the same
// twiddle table. Radix and direction are template arguments so that each
// stage compiles to straight-line butterflies; the run-time forms below pick
// the instance.

// First stage: group g < f gets the P-point DFT of load(g + q*f), q < P, at
// dst[g*P ...]. `scale` multiplies the inputs when `Scaled`.
template <int P, bool Inverse, bool Scaled, typename T, typename Load>
inline void FirstStageOf(T* dst, Load load, int32_t f, float scale, float sqrt_half) {
  for (int32_t g = 0; g < f; ++g) {
    T v[P];
    for (int32_t q = 0; q < P; ++q) {
      T x = load(g + q * f);
      if constexpr (Inverse) x = Conj(x);
      if constexpr (Scaled) x = Scale(x, scale);
      v[q] = x;
    }
    ButterflyOf<P>(v, sqrt_half);
    T* o = dst + g * P;
    for (int32_t r = 0; r < P; ++r) {
      if constexpr (Inverse) {
        o[r] = Conj(v[r]);
      } else {
        o[r] = v[r];
      }
    }
  }
}

template <typename T, typename Load>
inline void FirstStage(T* dst, Load load, int32_t p, int32_t f, bool inverse, bool scaled,
                       float scale, float sqrt_half) {
  WithRadix(p, [&](auto radix) {
    constexpr int kP = decltype(radix)::value;
    if (inverse && scaled) {
      FirstStageOf<kP, true, true>(dst, load, f, scale, sqrt_half);
    } else if (inverse) {
      FirstStageOf<kP, true, false>(dst, load, f, scale, sqrt_half);
    } else if (scaled) {
      FirstStageOf<kP, false, true>(dst, load, f, scale, sqrt_half);
    } else {
      FirstStageOf<kP, false, false>(dst, load, f, scale, sqrt_half);
    }
  });
}

// Later stage with radix P, mstride m and fstride f (twiddle entry
// (q - 1) * m + k). Each twiddle is read where it is used: held across the
// group loop, the twiddles of a radix-5 stage would not fit the registers
// beside the butterfly.
template <int P, bool Inverse, typename T>
inline void LaterStageOf(T* dst, const T* src, const Cpx* tw, int32_t m, int32_t f) {
  for (int32_t g = 0; g < f; ++g) {
    for (int32_t k = 0; k < m; ++k) {
      T v[P];
      v[0] = src[g * m + k];
      if constexpr (Inverse) v[0] = Conj(v[0]);
      for (int32_t q = 1; q < P; ++q) {
        T x = src[(g + q * f) * m + k];
        if constexpr (Inverse) x = Conj(x);
        v[q] = Mul(x, tw[(q - 1) * m + k]);
      }
      ButterflyOf<P>(v, kSqrtHalf);
      T* o = dst + g * P * m + k;
      for (int32_t r = 0; r < P; ++r) {
        if constexpr (Inverse) {
          o[r * m] = Conj(v[r]);
        } else {
          o[r * m] = v[r];
        }
      }
    }
  }
}

// Radices other than 2, 3, 4, 5 are skipped.
template <typename T>
inline void LaterStage(T* dst, const T* src, const Cpx* tw, int32_t p, int32_t m, int32_t f,
                       bool inverse) {
  if (p < 2 || p > 5) return;
  WithRadix(p, [&](auto radix) {
    constexpr int kP = decltype(radix)::value;
    if constexpr (kP >= 2 && kP <= 5) {
      if (inverse) {
        LaterStageOf<kP, true>(dst, src, tw, m, f);
      } else {
        LaterStageOf<kP, false>(dst, src, tw, m, f);
      }
    }
  });
}

// Runs every stage of a factor table. `extra_passes` later passes follow
// (run by the caller); destinations ping-pong between `out` and `scratch` so
// that the very last pass writes into `out`. Returns where the stages left
// their result.
template <typename T, typename Load>
inline T* RunStages(T* out, T* scratch, Load load, const int32_t* factors, const Cpx* tw,
                    bool inverse, bool scaled, float scale, float sqrt_half,
                    int32_t extra_passes) {
  const int32_t stages = factors[0];
  int32_t fstride = factors[1];
  const int32_t first_radix = factors[2 * stages];
  const int32_t passes = stages + extra_passes;
  T* dst = ((passes - 1) % 2 == 0) ? out : scratch;
  T* other = (dst == out) ? scratch : out;
  FirstStage(dst, load, first_radix, fstride, inverse, scaled, scale, sqrt_half);
  if (first_radix % 2 != 0) tw += first_radix;
  for (int32_t s = stages - 1; s > 0; --s) {
    const int32_t p = factors[2 * s];
    const int32_t m = factors[2 * s + 1];
    fstride /= p;
    T* src = dst;
    dst = other;
    other = src;
    LaterStage(dst, src, tw, p, m, fstride, inverse);
    tw += (p - 1) * m;
  }
  return dst;
}

// True when every radix of the table has a butterfly (1, 2, 3, 4, 5 or 8 and
// 8 only as the first stage). A prime radix of 7 or more would need a twiddle
// block of roots of unity that the table layout fills with ones.
inline bool FactorsSupported(const int32_t* factors) {
  const int32_t stages = factors[0];
  for (int32_t s = 1; s <= stages; ++s) {
    const int32_t p = factors[2 * s];
    const bool first = s == stages;
    if (p == 2 || p == 3 || p == 4 || p == 5) continue;
    if (first && (p == 1 || p == 8)) continue;
    return false;
  }
  return true;
}

// Algorithm flag of a factor table.
inline int32_t AlgorithmFlag(const int32_t* factors) { return factors[2 * factors[0] + 2]; }

// Byte offset of the first 8-byte boundary at or after `size`.
inline size_t AlignUp8(size_t size) { return (size + 7u) & ~static_cast<size_t>(7u); }

}  // namespace morvik_fft
