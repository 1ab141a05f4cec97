// The inner products of the FEC coders over GF(2^8) (base/util/gf256.h), for
// whole symbols: dst[i] ^= coef x src[i] (one row), and dst[i] = the sum over
// the sources of coef_s x src_s[i] (a dot product that keeps each block of
// dst in registers over all sources and stores it once). A scalar path through the
// multiplication table is the reference; vector paths (SSSE3 or AVX2 on
// x86-64, NEON on arm64) split each byte into nibbles and look both halves
// up with byte shuffles, 64 and then 16 bytes at a time, the rest byte by
// byte, giving identical bytes. The fastest path the CPU supports is chosen
// once at run time. Pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zvmorvik {

enum class GFRowKernel : int {
  kScalar = 0,
  kSSSE3 = 1,
  kAVX2 = 2,
  kNEON = 3,
};

using GFMulAddRowFn = void (*)(uint8_t* dst, const uint8_t* src, uint8_t coef, size_t length);

// True when this build and this CPU can run `kernel`.
bool GFRowKernelSupported(GFRowKernel kernel);
// The fastest supported kernel (decided once per process).
GFRowKernel GFBestRowKernel();
// The kernel's function, or null when it is not supported.
GFMulAddRowFn GFMulAddRowFunction(GFRowKernel kernel);

// dst ^= coef x src over `length` bytes with the best kernel. coef 0 leaves
// dst alone, coef 1 is a plain XOR.
void GFMulAddRow(uint8_t* dst, const uint8_t* src, uint8_t coef, size_t length);

// The most sources one dot product takes.
constexpr int kGFDotMaxSources = 256;

// dst = sum over s < count of coefs[s] x srcs[s], `length` bytes each; dst
// is overwritten (all zero for count 0) and must not overlap a source.
// count above kGFDotMaxSources is refused (dst untouched, false).
using GFDotProductFn = bool (*)(uint8_t* dst, const uint8_t* const* srcs, const uint8_t* coefs,
                                int count, size_t length);
// The kernel's dot product, or null when it is not supported.
GFDotProductFn GFDotProductFunction(GFRowKernel kernel);
// The dot product with the best kernel.
bool GFDotProduct(uint8_t* dst, const uint8_t* const* srcs, const uint8_t* coefs, int count,
                  size_t length);

}  // namespace zvmorvik
