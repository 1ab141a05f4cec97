// FNV-1a over bytes, for tests that pin an encoder's output to a fixed
// digest taken from a known-good build. Header only; no shared state.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zvmorvik::test {

struct ByteDigest {
  uint64_t h = 0xcbf29ce484222325ull;
  void Add(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  }
  // The four bytes of v, low first.
  void Add(uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    Add(b, 4);
  }
};

}  // namespace zvmorvik::test
