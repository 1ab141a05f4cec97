// Cryptography of the room service over OpenSSL's libcrypto: P-256 keys
// and ECDH, MD5, HMAC-SHA256, AES-128-GCM with optional additional data, random
// bytes, hexadecimal text and the 0600 secrets files. Functions (AES-GCM
// keeps one keyed context pair per calling thread) and one value type; safe
// on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testroom {

using Bytes = std::vector<uint8_t>;

Bytes Md5(const uint8_t* data, size_t size);
Bytes HmacSha256(const Bytes& key, const uint8_t* data, size_t size);
bool RandomBytes(uint8_t* out, size_t size);
std::string HexEncode(const uint8_t* data, size_t size);  // lower case
std::string HexEncode(const Bytes& data);
// Strict: even length, hexadecimal digits only.
bool HexDecode(const std::string& text, Bytes* out);

// AES-128-GCM with a 12-byte nonce; `aad` (`aad_size` bytes, none by
// default) is authenticated, not encrypted. Seal writes the cipher text
// followed by the first `tag_length` (4..16) tag bytes; Open takes that
// layout and fails on a wrong tag, other additional data or an input not
// longer than the tag.
bool AesGcmSeal(const uint8_t key[16], const uint8_t nonce[12], const uint8_t* plain,
                size_t size, size_t tag_length, Bytes* out, const uint8_t* aad = nullptr,
                size_t aad_size = 0);
bool AesGcmOpen(const uint8_t key[16], const uint8_t nonce[12], const uint8_t* sealed,
                size_t size, size_t tag_length, Bytes* plain, const uint8_t* aad = nullptr,
                size_t aad_size = 0);

// A P-256 key pair.
class EcKey {
 public:
  ~EcKey();
  EcKey(const EcKey&) = delete;
  EcKey& operator=(const EcKey&) = delete;

  static std::unique_ptr<EcKey> Generate();
  // The key whose private scalar is the given 32 big-endian bytes.
  static std::unique_ptr<EcKey> FromPrivate(const Bytes& scalar);
  // PEM (PKCS#8) file; Save creates it with mode 0600 and refuses to
  // overwrite; Load refuses a file that others may read.
  static std::unique_ptr<EcKey> Load(const std::string& path);
  bool Save(const std::string& path) const;

  // 33 bytes: 02 or 03 by the parity of y, then x.
  Bytes PublicCompressed() const;
  // The 32-byte x coordinate of ECDH with a peer's compressed (or
  // uncompressed) public key; false when the bytes are not a curve point.
  bool SharedX(const uint8_t* peer, size_t size, Bytes* x) const;

 private:
  explicit EcKey(void* pkey) : pkey_(pkey) {}
  void* pkey_;  // EVP_PKEY*
};

// Writes `data` to a new file with mode 0600 (refuses to overwrite).
bool WriteSecretFile(const std::string& path, const std::string& data);
// Reads a file that only its owner may read; false otherwise.
bool ReadSecretFile(const std::string& path, std::string* data);

}  // namespace testroom
