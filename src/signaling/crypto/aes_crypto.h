// ZVCAes: AES-GCM sealing and opening with a fixed key and tag length; the
// in-place forms take optional additional authenticated data (bytes that
// travel in clear and are bound to the tag). One object is not shared between threads
// (the UDP channel makes one per datagram); the facade owns its ZVCAesImpl.
#pragma once

#include <cstdint>
#include <memory>

#include "base/buffer/zv_copy_on_write_buffer.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace zvmorvik {

// The cipher mode; GCM is the only one accepted.
enum AESOperationMod : uint32_t {
  kAESModeGCM = 1,
};
// The key length in bytes: 16, 24 or 32 (AES-128, AES-192, AES-256).
enum AESBitLength : uint32_t {
  kAESKey128 = 16,
  kAESKey192 = 24,
  kAESKey256 = 32,
};

// Results of EncryptByAES / DecryptByAES.
enum : int {
  kAESOk = 0,
  kAESBadInput = 1,        // missing pointer, zero length, or (opening) another tag length
  kAESSetIvLenFailed = 8,
  kAESInitFailed = 9,
  kAESUpdateFailed = 10,
  kAESLengthMismatch = 11,
  kAESFinalFailed = 12,    // sealing
  kAESGetTagFailed = 13,
  kAESSetTagFailed = 14,
  kAESNoContext = 15,      // no cipher (bad mode, length or key); opening: authentication failure
};

class ZVCAesImpl {
 public:
  ZVCAesImpl(const ZVCopyOnWriteBuffer& key, uint32_t mode, uint32_t keyLength, uint32_t tagLength);
  virtual ~ZVCAesImpl();
  ZVCAesImpl(const ZVCAesImpl&) = delete;
  ZVCAesImpl& operator=(const ZVCAesImpl&) = delete;

  // Writes `length` cipher bytes to `cipher` (may equal `data`) and the tag
  // (getTagLen() bytes) to `tag`; `aad` (may be null when `aadLength` is 0)
  // is authenticated, not encrypted.
  int EncryptByAES(const uint8_t* data, uint32_t length, const uint8_t* nonce, uint32_t nonceLength,
                   uint8_t* cipher, uint8_t* tag, const uint8_t* aad = nullptr, uint32_t aadLength = 0);
  // Writes `length` plain bytes to `plain` (may equal `data`); fails unless
  // `aad` is what the sealer authenticated.
  int DecryptByAES(const uint8_t* data, uint32_t length, const uint8_t* nonce, uint32_t nonceLength,
                   const uint8_t* tag, uint32_t tagLength, uint8_t* plain, const uint8_t* aad = nullptr,
                   uint32_t aadLength = 0);

  ZVCopyOnWriteBuffer getKey() const { return key_; }
  uint32_t getTagLen() const { return tag_length_; }

 private:
  EVP_CIPHER_CTX* ctx_enc_ = nullptr;
  EVP_CIPHER_CTX* ctx_dec_ = nullptr;
  ZVCopyOnWriteBuffer key_;
  uint32_t tag_length_ = 0;
  uint32_t enc_nonce_length_ = 0;  // the length each context was last set to
  uint32_t dec_nonce_length_ = 0;
};

class ZVCAes {
 public:
  ZVCAes(const ZVCopyOnWriteBuffer& key, uint32_t mode, uint32_t keyLength, uint32_t tagLength);
  virtual ~ZVCAes();
  ZVCAes(const ZVCAes&) = delete;
  ZVCAes& operator=(const ZVCAes&) = delete;

  // In-place capable forms (see ZVCAesImpl).
  int EncryptByAES(const uint8_t* data, uint32_t length, const uint8_t* nonce, uint32_t nonceLength,
                   uint8_t* cipher, uint8_t* tag, const uint8_t* aad = nullptr, uint32_t aadLength = 0) {
    return impl_->EncryptByAES(data, length, nonce, nonceLength, cipher, tag, aad, aadLength);
  }
  int DecryptByAES(const uint8_t* data, uint32_t length, const uint8_t* nonce, uint32_t nonceLength,
                   const uint8_t* tag, uint32_t tagLength, uint8_t* plain, const uint8_t* aad = nullptr,
                   uint32_t aadLength = 0) {
    return impl_->DecryptByAES(data, length, nonce, nonceLength, tag, tagLength, plain, aad, aadLength);
  }
  // Buffer forms: the outputs are replaced by the cipher text and tag, or
  // the plain text, on success only.
  int EncryptByAES(const uint8_t* data, uint32_t length, const uint8_t* nonce, uint32_t nonceLength,
                   ZVCopyOnWriteBuffer& cipher, ZVCopyOnWriteBuffer& tag);
  int DecryptByAES(const uint8_t* data, uint32_t length, const uint8_t* nonce, uint32_t nonceLength,
                   const uint8_t* tag, uint32_t tagLength, ZVCopyOnWriteBuffer& plain);

  ZVCopyOnWriteBuffer getKey() const { return impl_->getKey(); }
  uint32_t getTagLen() const { return impl_->getTagLen(); }

 private:
  std::unique_ptr<ZVCAesImpl> impl_;
};

}  // namespace zvmorvik
