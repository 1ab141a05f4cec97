#include "base/util/gf_row_product.h"

#include <isa-l/erasure_code.h>

#include <cstring>

#include "base/util/gf256.h"

namespace zvmorvik {

void GFMulAddRow(uint8_t* dst, const uint8_t* src, uint8_t coef, size_t length) {
  if (coef == 0 || length == 0) return;
  // The coders' matrix rows are a few dozen bytes: a table loop beats
  // building the kernel's tables.
  if (length < 64) {
    const uint8_t* mul = gf256::tables().mul[coef];
    for (size_t i = 0; i < length; ++i) dst[i] ^= mul[src[i]];
    return;
  }
  unsigned char table[32];
  gf_vect_mul_init(coef, table);
  unsigned char* out[1] = {dst};
  // The updating form takes any length (the bare kernel refuses short ones).
  ec_encode_data_update(static_cast<int>(length), 1, 1, 0, table, const_cast<uint8_t*>(src), out);
}

void GFMatrixTables(const uint8_t* coefs, size_t stride, int rows, int cols, uint8_t* tables) {
  for (int r = 0; r < rows; ++r) {
    ec_init_tables(cols, 1, const_cast<uint8_t*>(coefs + static_cast<size_t>(r) * stride),
                   tables + GFMatrixTableBytes(r, cols));
  }
}

void GFMatrixProduct(const uint8_t* tables, int rows, int cols, const uint8_t* const* srcs,
                     uint8_t* const* outs, size_t length) {
  // Nothing to write (the output rows may then be null).
  if (rows <= 0 || length == 0) return;
  if (cols <= 0) {
    for (int r = 0; r < rows; ++r) std::memset(outs[r], 0, length);
    return;
  }
  ec_encode_data(static_cast<int>(length), cols, rows, const_cast<uint8_t*>(tables),
                 const_cast<uint8_t**>(srcs), const_cast<uint8_t**>(outs));
}

}  // namespace zvmorvik
