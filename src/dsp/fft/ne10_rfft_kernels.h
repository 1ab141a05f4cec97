// Private stages of the power-of-two real FFT, written once for single values
// (portable road) and for four-lane elements F4 (four real transforms of N/4 at
// once on the four-lane road). Arrays are "views": a packed real spectrum of
// length L at base b holds X[0] at b[0], X[k] at b[2k - 1], b[2k]
// (0 < k < L/2) and X[L/2] at b[L - 1].
#pragma once

#include <cstdint>

#include "dsp/fft/ne10_fft_kernels.h"

namespace morvik_fft {

// Four real lanes as an array element. A struct, because a vector type used
// as a template argument loses the reduced alignment of its typedef.
struct F4 {
  V4 v;
};
static_assert(alignof(F4) == 4, "four-lane values must allow unaligned storage");
inline F4 operator+(F4 a, F4 b) { return F4{a.v + b.v}; }
inline F4 operator-(F4 a, F4 b) { return F4{a.v - b.v}; }
inline F4 operator-(F4 a) { return F4{-a.v}; }
inline F4 operator*(F4 a, float s) { return F4{a.v * s}; }
inline F4 operator/(F4 a, float s) { return F4{a.v / s}; }

// Complex pair of elements (float or F4).
template <typename E>
struct CE {
  E r;
  E i;
};

template <typename E>
inline CE<E> Load(const E* v, int32_t k) {  // bin k (0 < k < L/2) of a view
  return CE<E>{v[2 * k - 1], v[2 * k]};
}
template <typename E>
inline void Store(E* v, int32_t k, CE<E> c) {
  v[2 * k - 1] = c.r;
  v[2 * k] = c.i;
}
template <typename E>
inline CE<E> MulTw(CE<E> a, Cpx t) {
  return CE<E>{a.r * t.r - a.i * t.i, a.r * t.i + a.i * t.r};
}
template <typename E>
inline CE<E> MulTwConj(CE<E> a, Cpx t) {
  return CE<E>{a.r * t.r + a.i * t.i, a.i * t.r - a.r * t.i};
}

// Twiddle t_q(k) of a radix-4 stage with sub-length L.
struct LineTwiddles {  // entry (q - 1) * L + k
  const Cpx* t;
  int32_t sub;
  Cpx At(int32_t q, int32_t k) const { return t[(q - 1) * sub + k]; }
};
struct TransposedTwiddles {  // entry 3k + q - 1
  const Cpx* t;
  int32_t sub;
  Cpx At(int32_t q, int32_t k) const { return t[3 * k + q - 1]; }
};

// ---- first forward stage: group g of x[g + q*f] to a packed p-point spectrum
template <typename E>
inline void R2cFirst4(E* dst, const E* x, int32_t groups, int32_t stride) {
  for (int32_t g = 0; g < groups; ++g) {
    const E x0 = x[g], x1 = x[g + stride], x2 = x[g + 2 * stride], x3 = x[g + 3 * stride];
    const E s02 = x0 + x2;
    const E s13 = x1 + x3;
    E* o = dst + 4 * g;
    o[0] = s02 + s13;
    o[1] = x0 - x2;
    o[2] = x3 - x1;
    o[3] = s02 - s13;
  }
}

template <typename E>
inline void R2cFirst8(E* dst, const E* x, int32_t groups, int32_t stride) {
  for (int32_t g = 0; g < groups; ++g) {
    const E* s = x + g;
    const E a0 = s[0] + s[4 * stride], a1 = s[0] - s[4 * stride];
    const E a2 = s[2 * stride] + s[6 * stride], a3 = s[2 * stride] - s[6 * stride];
    const E a4 = s[stride] + s[5 * stride], a5 = s[stride] - s[5 * stride];
    const E a6 = s[3 * stride] + s[7 * stride], a7 = s[3 * stride] - s[7 * stride];
    const E e0 = a0 + a2;
    const E o0 = a4 + a6;
    const E m57 = (a5 - a7) * kSqrtHalf;
    const E p57 = (a5 + a7) * kSqrtHalf;
    E* o = dst + 8 * g;
    o[0] = e0 + o0;
    o[1] = a1 + m57;
    o[2] = -a3 - p57;
    o[3] = a0 - a2;
    o[4] = a6 - a4;
    o[5] = a1 - m57;
    o[6] = a3 - p57;
    o[7] = e0 - o0;
  }
}

// ---- last backward stage: packed p-point groups to samples, times scale
template <typename E>
inline void C2rLast4(E* out, const E* src, int32_t groups, int32_t stride, float scale) {
  for (int32_t g = 0; g < groups; ++g) {
    const E* s = src + 4 * g;
    const E x0 = s[0], r = s[1], i = s[2], x2 = s[3];
    const E sum = x0 + x2;
    const E dif = x0 - x2;
    const E r2 = r + r;
    const E i2 = i + i;
    out[g] = (sum + r2) * scale;
    out[g + stride] = (dif - i2) * scale;
    out[g + 2 * stride] = (sum - r2) * scale;
    out[g + 3 * stride] = (dif + i2) * scale;
  }
}

template <typename E>
inline void C2rLast8(E* out, const E* src, int32_t groups, int32_t stride, float scale) {
  for (int32_t g = 0; g < groups; ++g) {
    const E* s = src + 8 * g;
    const E x0 = s[0], r1 = s[1], i1 = s[2], r2 = s[3], i2 = s[4], r3 = s[5], i3 = s[6], x4 = s[7];
    const E e0 = x0 + x4;
    const E o0 = x0 - x4;
    const E e2 = r2 + r2;
    const E o2 = -(i2 + i2);
    const E b0 = e0 + e2, b2 = e0 - e2, b4 = o0 + o2, b6 = o0 - o2;
    const E b1 = (r1 + r3) + (r1 + r3);
    const E b3 = (i3 - i1) + (i3 - i1);
    const E p = (r1 - r3) / kSqrtHalf;
    const E q = (i1 + i3) / kSqrtHalf;
    const E b5 = p - q;
    const E b7 = -q - p;
    E* o = out + g;
    o[0] = (b0 + b1) * scale;
    o[4 * stride] = (b0 - b1) * scale;
    o[2 * stride] = (b2 + b3) * scale;
    o[6 * stride] = (b2 - b3) * scale;
    o[stride] = (b4 + b5) * scale;
    o[5 * stride] = (b4 - b5) * scale;
    o[3 * stride] = (b6 + b7) * scale;
    o[7 * stride] = (b6 - b7) * scale;
  }
}

// ---- radix-4 stage with sub-length L over a transform of length n --------
// Forward: new group g combines the packed spectra A, B, C, D found at
// g*L + {0, n/4, n/2, 3n/4} into a packed spectrum of 4L at g*4L.
template <typename E, typename Tw>
inline void R2cRadix4Stage(E* dst, const E* src, int32_t n, int32_t sub, Tw tw) {
  const int32_t groups = n / (4 * sub);
  const int32_t quarter = n / 4;
  for (int32_t g = 0; g < groups; ++g) {
    const E* a = src + g * sub;
    const E* b = a + quarter;
    const E* c = a + 2 * quarter;
    const E* d = a + 3 * quarter;
    E* o = dst + g * 4 * sub;
    o[0] = a[0] + b[0] + c[0] + d[0];
    o[4 * sub - 1] = a[0] - b[0] + c[0] - d[0];
    Store(o, sub, CE<E>{a[0] - c[0], d[0] - b[0]});
    for (int32_t k = 1; k < sub / 2; ++k) {
      const CE<E> ak = Load(a, k);
      const CE<E> bk = MulTw(Load(b, k), tw.At(1, k));
      const CE<E> ck = MulTw(Load(c, k), tw.At(2, k));
      const CE<E> dk = MulTw(Load(d, k), tw.At(3, k));
      const CE<E> s0{ak.r + ck.r, ak.i + ck.i};  // a + c
      const CE<E> s1{ak.r - ck.r, ak.i - ck.i};  // a - c
      const CE<E> s2{bk.r + dk.r, bk.i + dk.i};  // b + d
      const CE<E> s3{bk.r - dk.r, bk.i - dk.i};  // b - d
      // bin k = a + b + c + d; bin L + k = a - i b - c + i d
      Store(o, k, CE<E>{s0.r + s2.r, s0.i + s2.i});
      Store(o, sub + k, CE<E>{s1.r + s3.i, s1.i - s3.r});
      // bin 2L - k = conj(a - b + c - d); bin L - k = conj(a + i b - c - i d)
      Store(o, 2 * sub - k, CE<E>{s0.r - s2.r, s2.i - s0.i});
      Store(o, sub - k, CE<E>{s1.r - s3.i, -(s1.i + s3.r)});
    }
    const E am = a[sub - 1], bm = b[sub - 1], cm = c[sub - 1], dm = d[sub - 1];
    const E diff = (bm - dm) * kSqrtHalf;
    const E sum = (bm + dm) * kSqrtHalf;
    Store(o, sub / 2, CE<E>{am + diff, -cm - sum});
    Store(o, 3 * sub / 2, CE<E>{am - diff, cm - sum});
  }
}

// Backward: splits every packed spectrum of 4L into the four spectra of L
// that the forward stage combined, each multiplied by 4.
template <typename E, typename Tw>
inline void C2rRadix4Stage(E* dst, const E* src, int32_t n, int32_t sub, Tw tw) {
  const int32_t groups = n / (4 * sub);
  const int32_t quarter = n / 4;
  for (int32_t g = 0; g < groups; ++g) {
    E* a = dst + g * sub;
    E* b = a + quarter;
    E* c = a + 2 * quarter;
    E* d = a + 3 * quarter;
    const E* o = src + g * 4 * sub;
    const E r0 = o[0];
    const E r2 = o[4 * sub - 1];
    const CE<E> mid = Load(o, sub);
    const E sum = r0 + r2;
    const E dif = r0 - r2;
    const E u2 = mid.r + mid.r;
    const E v2 = mid.i + mid.i;
    a[0] = sum + u2;
    c[0] = sum - u2;
    b[0] = dif - v2;
    d[0] = dif + v2;
    for (int32_t k = 1; k < sub / 2; ++k) {
      const CE<E> p0 = Load(o, k);
      const CE<E> p1 = Load(o, sub + k);
      const CE<E> p2c = Load(o, 2 * sub - k);
      const CE<E> p3c = Load(o, sub - k);
      const CE<E> p2{p2c.r, -p2c.i};
      const CE<E> p3{p3c.r, -p3c.i};
      const CE<E> s02{p0.r + p2.r, p0.i + p2.i};
      const CE<E> d02{p0.r - p2.r, p0.i - p2.i};
      const CE<E> s13{p1.r + p3.r, p1.i + p3.i};
      const CE<E> d13{p1.r - p3.r, p1.i - p3.i};
      // 4a = s02 + s13; 4c = s02 - s13; 4b = d02 + i d13; 4d = d02 - i d13
      Store(a, k, CE<E>{s02.r + s13.r, s02.i + s13.i});
      Store(c, k, MulTwConj(CE<E>{s02.r - s13.r, s02.i - s13.i}, tw.At(2, k)));
      Store(b, k, MulTwConj(CE<E>{d02.r - d13.i, d02.i + d13.r}, tw.At(1, k)));
      Store(d, k, MulTwConj(CE<E>{d02.r + d13.i, d02.i - d13.r}, tw.At(3, k)));
    }
    const CE<E> m1 = Load(o, sub / 2);
    const CE<E> m2 = Load(o, 3 * sub / 2);
    const E al = m1.r - m2.r;
    const E be = m1.i + m2.i;
    a[sub - 1] = (m1.r + m2.r) + (m1.r + m2.r);
    c[sub - 1] = (m2.i - m1.i) + (m2.i - m1.i);
    b[sub - 1] = (al - be) / kSqrtHalf;
    d[sub - 1] = (-be - al) / kSqrtHalf;
  }
}

// Runs the forward stages of a power-of-two factor table of length n
// (first-stage radix 4 or 8, then radix-4 stages) from x. Each stage writes
// into dst_of(stage index); returns the last destination.
template <typename E, typename Tw, typename DstOf>
inline E* R2cStages(const E* x, const int32_t* factors, const Cpx* twiddles, DstOf dst_of) {
  const int32_t stages = factors[0];
  const int32_t stride = factors[1];
  const int32_t radix = factors[2 * stages];
  const int32_t n = stride * radix;
  E* dst = dst_of(0);
  if (radix == 8) {
    R2cFirst8(dst, x, stride, stride);
  } else {
    R2cFirst4(dst, x, stride, stride);
  }
  int32_t sub = radix;
  const Cpx* tw = twiddles;
  for (int32_t s = 1; s < stages; ++s) {
    E* src = dst;
    dst = dst_of(s);
    R2cRadix4Stage(dst, src, n, sub, Tw{tw, sub});
    tw += 3 * sub;
    sub *= 4;
  }
  return dst;
}

// Runs the backward stages from the packed spectrum `src` of length n, the
// twiddles read back from `twiddles_end`; the last stage stores samples into
// `out` times `scale`.
template <typename E, typename Tw, typename DstOf>
inline void C2rStages(E* out, const E* src, const int32_t* factors, const Cpx* twiddles_end,
                      float scale, DstOf dst_of) {
  const int32_t stages = factors[0];
  const int32_t stride = factors[1];
  const int32_t radix = factors[2 * stages];
  const int32_t n = stride * radix;
  int32_t sub = n / 4;
  const Cpx* tw = twiddles_end;
  for (int32_t s = 1; s < stages; ++s) {
    E* dst = dst_of(s - 1);
    tw -= 3 * sub;
    C2rRadix4Stage(dst, src, n, sub, Tw{tw, sub});
    src = dst;
    sub /= 4;
  }
  if (radix == 8) {
    C2rLast8(out, src, stride, stride, scale);
  } else {
    C2rLast4(out, src, stride, stride, scale);
  }
}

}  // namespace morvik_fft
