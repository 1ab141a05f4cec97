// GF(2^8) with the polynomial x^8 + x^4 + x^3 + x^2 + 1 (0x11D) and
// generator 2: the one field of every Reed-Solomon code in the process
// (audio packet FEC and video packet FEC). The tables are compile-time
// constants in read-only memory, shared by every user; no object keeps a
// copy. Pure functions, callable from any thread.
#pragma once

#include <cstdint>

namespace zvmorvik {
namespace gf256 {

struct Tables {
  // log[a] for a = 1..255; log[0] is 0 and never meaningful.
  uint8_t log[256];
  // exp[i] = 2^i for i = 0..254, repeated for 255..509, so the sum of two
  // logarithms indexes it without reduction.
  uint8_t exp[510];
  // inv[a] = 1 / a; inv[0] = 0.
  uint8_t inv[256];
  // mul[a][b] = a x b; row 0 and column 0 are zero.
  uint8_t mul[256][256];
};

const Tables& tables();

inline uint8_t Mul(uint8_t a, uint8_t b) { return tables().mul[a][b]; }
// a / b; 0 when either is 0.
inline uint8_t Div(uint8_t a, uint8_t b) {
  if (a == 0 || b == 0) return 0;
  const Tables& t = tables();
  return t.exp[t.log[a] + 255 - t.log[b]];
}
inline uint8_t Inv(uint8_t a) { return tables().inv[a]; }
// a^e (with 0^0 = 1).
inline uint8_t Pow(uint8_t a, uint32_t e) {
  if (e == 0) return 1;
  if (a == 0) return 0;
  const Tables& t = tables();
  return t.exp[(static_cast<uint32_t>(t.log[a]) * e) % 255];
}

}  // namespace gf256
}  // namespace zvmorvik
