#include "base/util/gf256.h"

namespace zvmorvik {
namespace gf256 {
namespace {

constexpr int kPolynomial = 0x11D;

constexpr Tables Build() {
  Tables t{};
  int power = 1;
  for (int k = 0; k < 255; ++k) {
    t.exp[k] = static_cast<uint8_t>(power);
    t.exp[k + 255] = static_cast<uint8_t>(power);
    t.log[power] = static_cast<uint8_t>(k);
    power <<= 1;
    if (power & 0x100) power ^= kPolynomial;
  }
  for (int a = 1; a < 256; ++a) {
    t.inv[a] = t.exp[255 - t.log[a]];
    for (int b = 1; b < 256; ++b) t.mul[a][b] = t.exp[t.log[a] + t.log[b]];
  }
  return t;
}

// Constant-initialised: usable from any static initialiser, never built at
// run time.
constexpr Tables kTables = Build();

}  // namespace

const Tables& tables() { return kTables; }

}  // namespace gf256
}  // namespace zvmorvik
