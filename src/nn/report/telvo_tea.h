// The report cipher: 16-round TEA on big-endian words in a chained mode with
// a random header, random fill and seven trailing zero bytes. One object per
// report; stateless apart from its key (only the first 16 bytes are used, so
// callers check the length). Random bytes come from the C library's rand().
#pragma once

#include <cstdint>
#include <string>

namespace telvo {

class TelvoTea {
 public:
  explicit TelvoTea(std::string key) : key_(std::move(key)) {}

  // len + 10 + fill, a multiple of 8 (16 for 0..6 bytes).
  static int GetEncryptSize(int len);
  // Writes exactly GetEncryptSize(len) bytes of ciphertext to `out`. The key
  // must hold at least 16 bytes.
  void Encrypt(const uint8_t* in, int len, uint8_t* out) const;

 private:
  std::string key_;
};

}  // namespace telvo
