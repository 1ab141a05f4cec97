#include "base/util/gf_row_product.h"

#include <cstring>

#include "base/util/gf256.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KIVO_GF_X86 1
#elif defined(__aarch64__)
#include <arm_neon.h>
#define KIVO_GF_NEON 1
#endif

namespace zvmorvik {
namespace {

void XorRow(uint8_t* dst, const uint8_t* src, size_t length) {
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t a;
    uint64_t b;
    std::memcpy(&a, dst + i, 8);
    std::memcpy(&b, src + i, 8);
    a ^= b;
    std::memcpy(dst + i, &a, 8);
  }
  for (; i < length; ++i) dst[i] ^= src[i];
}

void ScalarTail(uint8_t* dst, const uint8_t* src, const uint8_t* mul, size_t from, size_t length) {
  for (size_t i = from; i < length; ++i) dst[i] ^= mul[src[i]];
}

void MulAddScalar(uint8_t* dst, const uint8_t* src, uint8_t coef, size_t length) {
  if (coef == 0) return;
  if (coef == 1) {
    XorRow(dst, src, length);
    return;
  }
  ScalarTail(dst, src, gf256::tables().mul[coef], 0, length);
}

bool DotScalar(uint8_t* dst, const uint8_t* const* srcs, const uint8_t* coefs, int count,
               size_t length) {
  if (count < 0 || count > kGFDotMaxSources) return false;
  std::memset(dst, 0, length);
  for (int s = 0; s < count; ++s) MulAddScalar(dst, srcs[s], coefs[s], length);
  return true;
}

// The sources whose coefficient is not zero (they alone add anything).
int NonZeroSources(const uint8_t* const* srcs, const uint8_t* coefs, int count,
                   const uint8_t** kept_srcs, uint8_t* kept_coefs) {
  int kept = 0;
  for (int s = 0; s < count; ++s) {
    if (coefs[s] == 0) continue;
    kept_srcs[kept] = srcs[s];
    kept_coefs[kept] = coefs[s];
    ++kept;
  }
  return kept;
}

// Products of coef with the 16 low nibbles and with the 16 high nibbles.
void NibbleTables(uint8_t coef, uint8_t lo[16], uint8_t hi[16]) {
  const uint8_t* mul = gf256::tables().mul[coef];
  for (int i = 0; i < 16; ++i) {
    lo[i] = mul[i];
    hi[i] = mul[i << 4];
  }
}

#if defined(KIVO_GF_X86)

// The rows that need no vector tables: coef 0, coef 1 (a plain XOR) and
// rows shorter than one vector (the coders' matrix rows), whose tables would
// cost more than the products. True when done; otherwise lo and hi hold the
// nibble tables of coef.
bool RowWithoutTables(uint8_t* dst, const uint8_t* src, uint8_t coef, size_t length, uint8_t lo[16],
                      uint8_t hi[16]) {
  if (coef == 0) return true;
  if (coef == 1) {
    XorRow(dst, src, length);
    return true;
  }
  if (length < 16) {
    ScalarTail(dst, src, gf256::tables().mul[coef], 0, length);
    return true;
  }
  NibbleTables(coef, lo, hi);
  return false;
}

// A dot product's sources with a non-zero coefficient and their nibble
// tables (16 low-nibble then 16 high-nibble products per source).
struct DotSources {
  const uint8_t* srcs[kGFDotMaxSources];
  uint8_t coefs[kGFDotMaxSources];
  alignas(32) uint8_t tables[32 * kGFDotMaxSources];
  int count = 0;
};

// Keeps the sources that add anything; a product shorter than one vector is
// computed byte by byte at once (true). Otherwise fills the tables (false).
bool DotWithoutTables(uint8_t* dst, const uint8_t* const* srcs, const uint8_t* coefs, int count,
                      size_t length, DotSources* d);

__attribute__((target("ssse3"))) inline __m128i Product16(__m128i x, __m128i lo, __m128i hi,
                                                          __m128i mask) {
  const __m128i l = _mm_shuffle_epi8(lo, _mm_and_si128(x, mask));
  const __m128i h = _mm_shuffle_epi8(hi, _mm_and_si128(_mm_srli_epi64(x, 4), mask));
  return _mm_xor_si128(l, h);
}

// 16-byte blocks from `i` on; returns where the scalar tail starts.
__attribute__((target("ssse3"))) size_t MulAdd16(uint8_t* dst, const uint8_t* src,
                                                 const uint8_t lo_t[16], const uint8_t hi_t[16],
                                                 size_t i, size_t length) {
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lo_t));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi_t));
  const __m128i mask = _mm_set1_epi8(0x0F);
  for (; i + 16 <= length; i += 16) {
    __m128i* d = reinterpret_cast<__m128i*>(dst + i);
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm_storeu_si128(d, _mm_xor_si128(_mm_loadu_si128(d), Product16(x, lo, hi, mask)));
  }
  return i;
}

__attribute__((target("ssse3"))) void MulAddSsse3(uint8_t* dst, const uint8_t* src, uint8_t coef,
                                                  size_t length) {
  uint8_t lo_t[16];
  uint8_t hi_t[16];
  if (RowWithoutTables(dst, src, coef, length, lo_t, hi_t)) return;
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lo_t));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi_t));
  const __m128i mask = _mm_set1_epi8(0x0F);
  size_t i = 0;
  for (; i + 64 <= length; i += 64) {
    for (size_t k = 0; k < 64; k += 16) {
      __m128i* d = reinterpret_cast<__m128i*>(dst + i + k);
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + k));
      _mm_storeu_si128(d, _mm_xor_si128(_mm_loadu_si128(d), Product16(x, lo, hi, mask)));
    }
  }
  i = MulAdd16(dst, src, lo_t, hi_t, i, length);
  ScalarTail(dst, src, gf256::tables().mul[coef], i, length);
}

__attribute__((target("avx2"))) void MulAddAvx2(uint8_t* dst, const uint8_t* src, uint8_t coef,
                                                size_t length) {
  uint8_t lo_t[16];
  uint8_t hi_t[16];
  if (RowWithoutTables(dst, src, coef, length, lo_t, hi_t)) return;
  const __m256i lo =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo_t)));
  const __m256i hi =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(hi_t)));
  const __m256i mask = _mm256_set1_epi8(0x0F);
  size_t i = 0;
  for (; i + 64 <= length; i += 64) {
    for (size_t k = 0; k < 64; k += 32) {
      __m256i* d = reinterpret_cast<__m256i*>(dst + i + k);
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + k));
      const __m256i l = _mm256_shuffle_epi8(lo, _mm256_and_si256(x, mask));
      const __m256i h = _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi64(x, 4), mask));
      _mm256_storeu_si256(d, _mm256_xor_si256(_mm256_loadu_si256(d), _mm256_xor_si256(l, h)));
    }
  }
  i = MulAdd16(dst, src, lo_t, hi_t, i, length);
  ScalarTail(dst, src, gf256::tables().mul[coef], i, length);
}

// The dot product 16 bytes at a time, from `i` on; returns where the scalar
// tail starts. tables holds each source's 16 low-nibble then 16 high-nibble
// products.
__attribute__((target("ssse3"))) size_t Dot16(uint8_t* dst, const uint8_t* const* srcs,
                                              const uint8_t* tables, int count, size_t i,
                                              size_t length) {
  const __m128i mask = _mm_set1_epi8(0x0F);
  for (; i + 16 <= length; i += 16) {
    __m128i acc = _mm_setzero_si128();
    for (int s = 0; s < count; ++s) {
      const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tables + 32 * s));
      const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tables + 32 * s + 16));
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(srcs[s] + i));
      acc = _mm_xor_si128(acc, Product16(x, lo, hi, mask));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), acc);
  }
  return i;
}

// The bytes from `i` on, one at a time.
void DotTail(uint8_t* dst, const uint8_t* const* srcs, const uint8_t* coefs, int count, size_t i,
             size_t length) {
  for (; i < length; ++i) {
    uint8_t acc = 0;
    for (int s = 0; s < count; ++s) acc ^= gf256::tables().mul[coefs[s]][srcs[s][i]];
    dst[i] = acc;
  }
}

bool DotWithoutTables(uint8_t* dst, const uint8_t* const* srcs, const uint8_t* coefs, int count,
                      size_t length, DotSources* d) {
  d->count = NonZeroSources(srcs, coefs, count, d->srcs, d->coefs);
  if (length < 16) {
    DotTail(dst, d->srcs, d->coefs, d->count, 0, length);
    return true;
  }
  for (int s = 0; s < d->count; ++s) {
    NibbleTables(d->coefs[s], d->tables + 32 * s, d->tables + 32 * s + 16);
  }
  return false;
}

__attribute__((target("ssse3"))) bool DotSsse3(uint8_t* dst, const uint8_t* const* srcs,
                                               const uint8_t* coefs, int count, size_t length) {
  if (count < 0 || count > kGFDotMaxSources) return false;
  DotSources d;
  if (DotWithoutTables(dst, srcs, coefs, count, length, &d)) return true;
  const uint8_t* const* kept_srcs = d.srcs;
  const uint8_t* kept_coefs = d.coefs;
  const int kept = d.count;
  const uint8_t* tables = d.tables;
  const size_t i = Dot16(dst, kept_srcs, tables, kept, 0, length);
  DotTail(dst, kept_srcs, kept_coefs, kept, i, length);
  return true;
}

__attribute__((target("avx2"))) bool DotAvx2(uint8_t* dst, const uint8_t* const* srcs,
                                             const uint8_t* coefs, int count, size_t length) {
  if (count < 0 || count > kGFDotMaxSources) return false;
  DotSources d;
  if (DotWithoutTables(dst, srcs, coefs, count, length, &d)) return true;
  const uint8_t* const* kept_srcs = d.srcs;
  const uint8_t* kept_coefs = d.coefs;
  const int kept = d.count;
  const uint8_t* tables = d.tables;
  const __m256i mask = _mm256_set1_epi8(0x0F);
  size_t i = 0;
  // 64 bytes of dst stay in two registers while every source adds to them.
  for (; i + 64 <= length; i += 64) {
    __m256i a0 = _mm256_setzero_si256();
    __m256i a1 = _mm256_setzero_si256();
    for (int s = 0; s < kept; ++s) {
      const __m256i lo = _mm256_broadcastsi128_si256(
          _mm_load_si128(reinterpret_cast<const __m128i*>(tables + 32 * s)));
      const __m256i hi = _mm256_broadcastsi128_si256(
          _mm_load_si128(reinterpret_cast<const __m128i*>(tables + 32 * s + 16)));
      const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kept_srcs[s] + i));
      const __m256i x1 =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kept_srcs[s] + i + 32));
      a0 = _mm256_xor_si256(a0, _mm256_shuffle_epi8(lo, _mm256_and_si256(x0, mask)));
      a0 = _mm256_xor_si256(
          a0, _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi64(x0, 4), mask)));
      a1 = _mm256_xor_si256(a1, _mm256_shuffle_epi8(lo, _mm256_and_si256(x1, mask)));
      a1 = _mm256_xor_si256(
          a1, _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi64(x1, 4), mask)));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), a0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 32), a1);
  }
  i = Dot16(dst, kept_srcs, tables, kept, i, length);
  DotTail(dst, kept_srcs, kept_coefs, kept, i, length);
  return true;
}

#endif  // KIVO_GF_X86

#if defined(KIVO_GF_NEON)

void MulAddNeon(uint8_t* dst, const uint8_t* src, uint8_t coef, size_t length) {
  if (coef == 0) return;
  if (coef == 1) {
    XorRow(dst, src, length);
    return;
  }
  uint8_t lo_t[16];
  uint8_t hi_t[16];
  NibbleTables(coef, lo_t, hi_t);
  const uint8x16_t lo = vld1q_u8(lo_t);
  const uint8x16_t hi = vld1q_u8(hi_t);
  const uint8x16_t mask = vdupq_n_u8(0x0F);
  size_t i = 0;
  for (; i + 16 <= length; i += 16) {
    const uint8x16_t x = vld1q_u8(src + i);
    const uint8x16_t p =
        veorq_u8(vqtbl1q_u8(lo, vandq_u8(x, mask)), vqtbl1q_u8(hi, vshrq_n_u8(x, 4)));
    vst1q_u8(dst + i, veorq_u8(vld1q_u8(dst + i), p));
  }
  ScalarTail(dst, src, gf256::tables().mul[coef], i, length);
}

bool DotNeon(uint8_t* dst, const uint8_t* const* srcs, const uint8_t* coefs, int count,
             size_t length) {
  if (count < 0 || count > kGFDotMaxSources) return false;
  const uint8_t* kept_srcs[kGFDotMaxSources];
  uint8_t kept_coefs[kGFDotMaxSources];
  const int kept = NonZeroSources(srcs, coefs, count, kept_srcs, kept_coefs);
  uint8_t tables[32 * kGFDotMaxSources];
  for (int s = 0; s < kept; ++s) NibbleTables(kept_coefs[s], tables + 32 * s, tables + 32 * s + 16);
  const uint8x16_t mask = vdupq_n_u8(0x0F);
  size_t i = 0;
  for (; i + 16 <= length; i += 16) {
    uint8x16_t acc = vdupq_n_u8(0);
    for (int s = 0; s < kept; ++s) {
      const uint8x16_t x = vld1q_u8(kept_srcs[s] + i);
      acc = veorq_u8(acc, veorq_u8(vqtbl1q_u8(vld1q_u8(tables + 32 * s), vandq_u8(x, mask)),
                                   vqtbl1q_u8(vld1q_u8(tables + 32 * s + 16), vshrq_n_u8(x, 4))));
    }
    vst1q_u8(dst + i, acc);
  }
  for (; i < length; ++i) {
    uint8_t acc = 0;
    for (int s = 0; s < kept; ++s) acc ^= gf256::tables().mul[kept_coefs[s]][kept_srcs[s][i]];
    dst[i] = acc;
  }
  return true;
}

#endif  // KIVO_GF_NEON

GFRowKernel ChooseBest() {
#if defined(KIVO_GF_X86)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return GFRowKernel::kAVX2;
  if (__builtin_cpu_supports("ssse3")) return GFRowKernel::kSSSE3;
#elif defined(KIVO_GF_NEON)
  return GFRowKernel::kNEON;
#endif
  return GFRowKernel::kScalar;
}

}  // namespace

bool GFRowKernelSupported(GFRowKernel kernel) {
  switch (kernel) {
    case GFRowKernel::kScalar:
      return true;
#if defined(KIVO_GF_X86)
    case GFRowKernel::kSSSE3:
      __builtin_cpu_init();
      return __builtin_cpu_supports("ssse3");
    case GFRowKernel::kAVX2:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2");
#elif defined(KIVO_GF_NEON)
    case GFRowKernel::kNEON:
      return true;
#endif
    default:
      return false;
  }
}

GFRowKernel GFBestRowKernel() {
  static const GFRowKernel best = ChooseBest();
  return best;
}

namespace {

// Both products of one kernel.
struct KernelFunctions {
  GFMulAddRowFn row;
  GFDotProductFn dot;
};

KernelFunctions FunctionsOf(GFRowKernel kernel) {
  if (!GFRowKernelSupported(kernel)) return {nullptr, nullptr};
  switch (kernel) {
#if defined(KIVO_GF_X86)
    case GFRowKernel::kSSSE3:
      return {&MulAddSsse3, &DotSsse3};
    case GFRowKernel::kAVX2:
      return {&MulAddAvx2, &DotAvx2};
#elif defined(KIVO_GF_NEON)
    case GFRowKernel::kNEON:
      return {&MulAddNeon, &DotNeon};
#endif
    default:
      return {&MulAddScalar, &DotScalar};
  }
}

const KernelFunctions& Best() {
  static const KernelFunctions best = FunctionsOf(GFBestRowKernel());
  return best;
}

}  // namespace

GFMulAddRowFn GFMulAddRowFunction(GFRowKernel kernel) { return FunctionsOf(kernel).row; }

GFDotProductFn GFDotProductFunction(GFRowKernel kernel) { return FunctionsOf(kernel).dot; }

void GFMulAddRow(uint8_t* dst, const uint8_t* src, uint8_t coef, size_t length) {
  Best().row(dst, src, coef, length);
}

bool GFDotProduct(uint8_t* dst, const uint8_t* const* srcs, const uint8_t* coefs, int count,
                  size_t length) {
  return Best().dot(dst, srcs, coefs, count, length);
}

}  // namespace zvmorvik
