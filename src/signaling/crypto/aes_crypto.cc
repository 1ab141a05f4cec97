/*
 * Seals and opens messages with AES-GCM through OpenSSL. ZVCAesImpl builds one context per
 * direction with the key already set, and each call then loads only a nonce, feeds the additional
 * data, then the text, and finishes with the tag. If construction fails both contexts stay null,
 * and calls with valid input return kAESNoContext. ZVCAes wraps it with buffer forms that replace
 * the caller's outputs only on success. Contexts and remembered nonce lengths change on each call,
 * so one object must not be used by two threads at once.
 */
#include "signaling/crypto/aes_crypto.h"

#include <openssl/evp.h>

#include "base/log/zvc_log.h"

#define AES_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {

namespace {

// Spare room of the sealing output beyond the data.
constexpr uint32_t kSealSpare = 50;

// The enum values are byte counts, so 16 selects AES-128. A length such as 20 gives null, which
// the constructor treats as a failed setup.
const EVP_CIPHER* CipherForLength(uint32_t keyLength) {
  switch (keyLength) {
    case kAESKey128: return EVP_aes_128_gcm();
    case kAESKey192: return EVP_aes_192_gcm();
    case kAESKey256: return EVP_aes_256_gcm();
    default: return nullptr;
  }
}

// Sets the nonce length of a context only when it differs from the one it
// has; datagrams of one channel all use the same length.
bool SetNonceLength(EVP_CIPHER_CTX* ctx, uint32_t length, uint32_t* current) {
  // The remembered length starts at 0 and callers refuse a zero nonce length, so the first call on
  // a context does set it.
  if (*current == length) return true;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(length), nullptr) != 1) {
    *current = 0;
    // The remembered length is now 0, which forces the next call to set it again instead of
    // relying on a context in an unknown state.
    return false;
  }
  *current = length;
  return true;
}

}  // namespace

// Does not throw for bad parameters: it logs and leaves both contexts null, so the failure shows
// up as a result code from the first seal or open.
ZVCAesImpl::ZVCAesImpl(const ZVCopyOnWriteBuffer& key, uint32_t mode, uint32_t keyLength,
                       uint32_t tagLength)
    : tag_length_(tagLength) {
  // The tag length is kept even when no cipher can be built, so that
  // opening with the configured length reports the missing cipher (15).
  if (mode != kAESModeGCM) {
    AES_LOG(kLevelError, "input optMode err:%u", mode);
    return;
  }
  // Only a range check: 20 passes here and is stopped below, where CipherForLength returns null.
  if (keyLength == 0 || keyLength > 32) {
    AES_LOG(kLevelError, "input bitLength err:%u", keyLength);
    return;
  }
  // OpenSSL takes a bare pointer and reads keyLength bytes from it, so a shorter buffer would be
  // read past its end. A longer key is accepted and only its first keyLength bytes count.
  if ((keyLength == kAESKey128 || keyLength == kAESKey192 || keyLength == kAESKey256) &&
      key.size() < keyLength) {
    AES_LOG(kLevelError, "input key length err:%u %zu", keyLength, key.size());
    return;
  }
  // The key schedule is built once here; each datagram only sets its nonce.
  const EVP_CIPHER* cipher = CipherForLength(keyLength);
  // The null nonce argument means only cipher and key are set now.
  ctx_enc_ = EVP_CIPHER_CTX_new();
  if (ctx_enc_ == nullptr || cipher == nullptr ||
      EVP_EncryptInit_ex(ctx_enc_, cipher, nullptr, key.cdata(), nullptr) != 1) {
    AES_LOG(kLevelError, "EVP_EncryptInit_ex ctx_Enc err");
    // Freeing a null context is allowed, so this path also serves a failed allocation.
    EVP_CIPHER_CTX_free(ctx_enc_);
    ctx_enc_ = nullptr;
    return;
  }
  // A context works in one direction at a time; keeping a second one avoids setting the key again
  // when sealing and opening alternate.
  ctx_dec_ = EVP_CIPHER_CTX_new();
  if (ctx_dec_ == nullptr ||
      EVP_DecryptInit_ex(ctx_dec_, cipher, nullptr, key.cdata(), nullptr) != 1) {
    AES_LOG(kLevelError, "EVP_EncryptInit_ex ctx_Dec err");
    // The sealing context is dropped too, so the object has either both contexts or none.
    EVP_CIPHER_CTX_free(ctx_enc_);
    EVP_CIPHER_CTX_free(ctx_dec_);
    ctx_enc_ = nullptr;
    ctx_dec_ = nullptr;
    return;
  }
  // Stored only after both contexts are ready, so getKey() does not return a key that was refused.
  key_ = key;
}

ZVCAesImpl::~ZVCAesImpl() {
  EVP_CIPHER_CTX_free(ctx_enc_);
  EVP_CIPHER_CTX_free(ctx_dec_);
}

// The caller must not repeat a nonce under the same key, as GCM requires. On failure the output
// may already hold cipher bytes, which must not be used.
int ZVCAesImpl::EncryptByAES(const uint8_t* data, uint32_t length, const uint8_t* nonce,
                             uint32_t nonceLength, uint8_t* cipher, uint8_t* tag, const uint8_t* aad,
                             uint32_t aadLength) {
  if (nonce == nullptr || data == nullptr || cipher == nullptr || tag == nullptr || length == 0 ||
      nonceLength == 0 || (aad == nullptr && aadLength != 0)) {
    return kAESBadInput;
  }
  if (ctx_enc_ == nullptr) {
    AES_LOG(kLevelError, "ctx_ == nullptr, check optMode & bitLength & key");
    return kAESNoContext;
  }
  // The length has to be set before the nonce is loaded, because OpenSSL reads that many bytes
  // from the nonce pointer.
  if (!SetNonceLength(ctx_enc_, nonceLength, &enc_nonce_length_)) return kAESSetIvLenFailed;
  // Null cipher and key keep the ones set in the constructor; only the nonce changes and a new
  // message starts.
  if (EVP_EncryptInit_ex(ctx_enc_, nullptr, nullptr, nullptr, nonce) != 1) {
    return kAESInitFailed;
  }
  int outLength = 0;
  // A null output pointer marks the bytes as additional data. They must all go in before the first
  // byte of text.
  if (aadLength != 0 &&
      EVP_EncryptUpdate(ctx_enc_, nullptr, &outLength, aad, static_cast<int>(aadLength)) != 1) {
    return kAESUpdateFailed;
  }
  if (EVP_EncryptUpdate(ctx_enc_, cipher, &outLength, data, static_cast<int>(length)) != 1) {
    return kAESUpdateFailed;
  }
  int finalLength = 0;
  // GCM does not pad, so this adds no bytes; it completes the tag, which can be read only
  // afterwards.
  if (EVP_EncryptFinal_ex(ctx_enc_, cipher + outLength, &finalLength) != 1) {
    return kAESFinalFailed;
  }
  if (EVP_CIPHER_CTX_ctrl(ctx_enc_, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_length_), tag) != 1) {
    return kAESGetTagFailed;
  }
  if (static_cast<uint32_t>(outLength + finalLength) != length) {
    return kAESLengthMismatch;
  }
  return kAESOk;
}

int ZVCAesImpl::DecryptByAES(const uint8_t* data, uint32_t length, const uint8_t* nonce,
                             uint32_t nonceLength, const uint8_t* tag, uint32_t tagLength,
                             uint8_t* plain, const uint8_t* aad, uint32_t aadLength) {
  // Besides null and zero checks, the tag must have exactly the configured length: with 16
  // configured, a 12-byte tag gives kAESBadInput, so a caller cannot lower the strength of the
  // check by passing a shorter one.
  if (nonce == nullptr || data == nullptr || tag == nullptr || plain == nullptr || length == 0 ||
      nonceLength == 0 || tagLength == 0 || tagLength != tag_length_ || (aad == nullptr && aadLength != 0)) {
    return kAESBadInput;
  }
  if (ctx_dec_ == nullptr) {
    AES_LOG(kLevelError, "ctx_ == nullptr, check optMode & bitLength & key");
    return kAESNoContext;
  }
  if (!SetNonceLength(ctx_dec_, nonceLength, &dec_nonce_length_)) return kAESSetIvLenFailed;
  if (EVP_DecryptInit_ex(ctx_dec_, nullptr, nullptr, nullptr, nonce) != 1) {
    return kAESInitFailed;
  }
  int outLength = 0;
  if (aadLength != 0 &&
      EVP_DecryptUpdate(ctx_dec_, nullptr, &outLength, aad, static_cast<int>(aadLength)) != 1) {
    return kAESUpdateFailed;
  }
  // Writes plain text before the tag has been checked, so callers of the raw form must ignore the
  // output unless the result is kAESOk.
  if (EVP_DecryptUpdate(ctx_dec_, plain, &outLength, data, static_cast<int>(length)) != 1) {
    return kAESUpdateFailed;
  }
  // The expected tag must be in place before the final step compares it. The cast is needed
  // because the control call takes a non-const pointer.
  if (EVP_CIPHER_CTX_ctrl(ctx_dec_, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagLength),
                          const_cast<uint8_t*>(tag)) != 1) {
    return kAESSetTagFailed;
  }
  int finalLength = 0;
  // Fails when key, nonce, additional data, cipher text or tag differ from the sealing. The result
  // is the same 15 as for a missing cipher; only the latter writes a log line.
  if (EVP_DecryptFinal_ex(ctx_dec_, plain + outLength, &finalLength) != 1) {
    return kAESNoContext;  // authentication failed: no log, a peer may send anything
  }
  if (static_cast<uint32_t>(outLength + finalLength) != length) {
    return kAESLengthMismatch;
  }
  return kAESOk;
}

ZVCAes::ZVCAes(const ZVCopyOnWriteBuffer& key, uint32_t mode, uint32_t keyLength, uint32_t tagLength)
    : impl_(std::make_unique<ZVCAesImpl>(key, mode, keyLength, tagLength)) {}

ZVCAes::~ZVCAes() = default;

int ZVCAes::EncryptByAES(const uint8_t* data, uint32_t length, const uint8_t* nonce,
                         uint32_t nonceLength, ZVCopyOnWriteBuffer& cipher,
                         ZVCopyOnWriteBuffer& tag) {
  // Checked before allocating, so empty input costs no buffers.
  if (data == nullptr || length == 0) {
    return kAESBadInput;
  }
  // For 100 bytes the size is 100 with 50 more in reserve, so a caller can append to the cipher
  // text.
  ZVCopyOnWriteBuffer out(length, length + kSealSpare);
  // At least one byte is allocated even for a configured tag length of 0.
  ZVCopyOnWriteBuffer outTag(impl_->getTagLen() > 0 ? impl_->getTagLen() : 1);
  const int rc = impl_->EncryptByAES(data, length, nonce, nonceLength, out.data(), outTag.data());
  if (rc == kAESOk) {
    outTag.SetSize(impl_->getTagLen());
    // Outputs are replaced together and only here, so after a failure the caller still has its
    // former buffers.
    cipher = std::move(out);
    tag = std::move(outTag);
  }
  return rc;
}

int ZVCAes::DecryptByAES(const uint8_t* data, uint32_t length, const uint8_t* nonce,
                         uint32_t nonceLength, const uint8_t* tag, uint32_t tagLength,
                         ZVCopyOnWriteBuffer& plain) {
  if (data == nullptr || length == 0) {
    return kAESBadInput;
  }
  // Opened into a local buffer: text whose tag does not match is dropped with it and does not
  // reach the caller.
  ZVCopyOnWriteBuffer out(length, length + tagLength);
  const int rc =
      impl_->DecryptByAES(data, length, nonce, nonceLength, tag, tagLength, out.data());
  if (rc == kAESOk) {
    plain = std::move(out);
  }
  return rc;
}

}  // namespace zvmorvik
