/*
 * Turns hex text into bytes and back, so that record tests can compare encoder output as text.
 */
#include "signaling/records_test_util.h"

#include <cctype>
#include <cstdio>

namespace kivo::test {

Bytes Hex(const std::string& text) {
  Bytes out;
  // -1 means no first digit is held; the second completes the byte, so 4 then E gives 0x4E.
  int high = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

std::string ToHex(const Bytes& bytes) {
  std::string out;
  char piece[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(piece, sizeof(piece), i ? " %02X" : "%02X", bytes[i]);
    out += piece;
  }
  return out;
}

}  // namespace kivo::test
