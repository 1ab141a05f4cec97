// Bit-exact model of the Arm single-precision reciprocal estimate (FRECPE)
// with round-to-nearest, no flush-to-zero and quiet NaN propagation, shared
// by every vector backend (inside each one's namespace) so that all of them
// give the same bits. Pure functions; any thread.
#pragma once

#include <cstdint>

namespace obra::simd {
inline namespace OBRA_SIMD_NS {

// The 8-bit estimate for a mantissa index s in 256..511 (the operand scaled
// to [0.5, 1) in steps of 1/512): r = ((2^19 / (2s + 1)) + 1) / 2, in
// 256..511, standing for 1.0 .. 2.0.
constexpr uint32_t FrecpeEstimate(uint32_t s) {
  const uint32_t a = 2 * s + 1;
  const uint32_t b = (uint32_t{1} << 19) / a;
  return (b + 1) / 2;
}

// The fraction bits 22..15 of the result, indexed by the operand's fraction
// bits 22..15 (normal operands).
struct FrecpeTable {
  uint8_t bits[256];
};
constexpr FrecpeTable MakeFrecpeTable() {
  FrecpeTable table{};
  for (uint32_t i = 0; i < 256; ++i) {
    table.bits[i] = static_cast<uint8_t>(FrecpeEstimate(256 + i) - 256);
  }
  return table;
}
inline constexpr FrecpeTable kFrecpeTable = MakeFrecpeTable();

// FRECPE on the bit pattern of one float.
constexpr uint32_t FrecpeBits(uint32_t x) {
  const uint32_t sign = x & 0x80000000u;
  const uint32_t exponent = (x >> 23) & 0xFFu;
  uint32_t fraction = x & 0x7FFFFFu;
  if (exponent == 0xFFu) {
    if (fraction != 0) return x | 0x00400000u;  // NaN, quietened
    return sign;                                // ±infinity -> ±0
  }
  if (exponent == 0 && fraction == 0) return sign | 0x7F800000u;  // ±0 -> ±infinity
  // Below 2^-128 the estimate overflows: ±infinity.
  if (exponent == 0 && (fraction & 0x600000u) == 0) return sign | 0x7F800000u;
  int32_t exp = static_cast<int32_t>(exponent);
  if (exp == 0) {
    // Subnormal: normalise by one or two places.
    if ((fraction & 0x400000u) == 0) {
      exp = -1;
      fraction = (fraction << 2) & 0x7FFFFFu;
    } else {
      fraction = (fraction << 1) & 0x7FFFFFu;
    }
  }
  const uint32_t estimate = kFrecpeTable.bits[fraction >> 15];
  int32_t result_exp = 253 - exp;
  uint32_t result_fraction = estimate << 15;
  if (result_exp == 0) {
    result_fraction = 0x400000u | (result_fraction >> 1);
  } else if (result_exp == -1) {
    result_fraction = 0x200000u | (result_fraction >> 2);
    result_exp = 0;
  }
  return sign | (static_cast<uint32_t>(result_exp) << 23) | result_fraction;
}

}  // inline namespace OBRA_SIMD_NS
}  // namespace obra::simd
