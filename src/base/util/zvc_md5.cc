/*
 * Computes an MD5 digest in one library call and, for the text form, spells the raw bytes out in
 * hex.
 */
#include "base/util/zvc_md5.h"

#include <openssl/evp.h>

namespace zvmorvik {

std::string getMD5_Raw(std::string data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr) != 1 || size != 16) {
    return std::string();
  }
  return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string getMD5(std::string data) {
  const std::string raw = getMD5_Raw(std::move(data));
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(raw.size() * 2);
  // High nibble first: 0xA7 becomes "a7". A failed digest is empty, so the text stays empty too.
  for (unsigned char c : raw) {
    text.push_back(kHex[c >> 4]);
    text.push_back(kHex[c & 15]);
  }
  return text;
}

}  // namespace zvmorvik
