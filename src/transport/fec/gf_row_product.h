// The inner product of the packet FEC coder: dst[i] ^= coef x src[i] over
// GF(2^8) (base/util/gf256.h), for whole symbols. A scalar path through the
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

}  // namespace zvmorvik
