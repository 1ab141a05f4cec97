// The products of the FEC coders over GF(2^8) (base/util/gf256.h, the
// polynomial 0x11D). They run on ISA-L's erasure-code kernels, which work in
// the same field and so give the bytes of a plain table loop; ISA-L picks
// its fastest kernel for the CPU (AVX-512, AVX2, AVX, SSE on x86-64, NEON on
// arm64) when the process starts. Pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zvmorvik {

// dst ^= coef x src over `length` bytes. coef 0 leaves dst alone, coef 1 is
// a plain XOR.
void GFMulAddRow(uint8_t* dst, const uint8_t* src, uint8_t coef, size_t length);

// The multiplication tables of a rows x cols coefficient matrix for
// GFMatrixProduct: 32 bytes per coefficient.
constexpr size_t GFMatrixTableBytes(int rows, int cols) {
  return 32u * static_cast<size_t>(rows) * static_cast<size_t>(cols);
}
// Fills `tables` (GFMatrixTableBytes(rows, cols) bytes) from the matrix
// whose row r starts at coefs + r * stride.
void GFMatrixTables(const uint8_t* coefs, size_t stride, int rows, int cols, uint8_t* tables);

// outs[r] = the sum over c < cols of coef[r][c] x srcs[c], `length` bytes
// each, for the matrix GFMatrixTables turned into `tables`. Every output is
// computed in one pass over the sources, holding several outputs in
// registers. Outputs are overwritten (all zero when cols is 0) and must not
// overlap a source.
void GFMatrixProduct(const uint8_t* tables, int rows, int cols, const uint8_t* const* srcs,
                     uint8_t* const* outs, size_t length);

}  // namespace zvmorvik
