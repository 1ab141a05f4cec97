/*
 * Wraps libcrypto for the room service, turning its return codes and raw pointers into bool, empty
 * Bytes or null results. Sealing, opening, hex decoding and file reading build their result
 * locally and hand it to the output argument only once everything succeeded. A peer's public key
 * and a local private scalar both become OpenSSL keys through KeyFromData. Each thread reuses its
 * own GCM contexts, and a call on them must run in order: nonce, additional data, text, then tag.
 * Saved keys pass as PEM text through WriteSecretFile and ReadSecretFile, so Save and Load inherit
 * the rules of those two.
 */
#include "room-service/room_crypto.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>

namespace testroom {
namespace {

EVP_PKEY* AsKey(void* p) { return static_cast<EVP_PKEY*>(p); }

// A P-256 key from parameters: the public point always, the private scalar
// when given.
EVP_PKEY* KeyFromData(const uint8_t* pub, size_t pub_size, const BIGNUM* priv) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (bld == nullptr) return nullptr;
  EVP_PKEY* key = nullptr;
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  // The builder holds on to the pointers until OSSL_PARAM_BLD_to_param copies the values, so pub
  // and priv must stay alive up to there. Length 0 makes OpenSSL measure the group name itself.
  bool ok = OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) &&
            OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub, pub_size) &&
            (priv == nullptr || OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv));
  if (ok) params = OSSL_PARAM_BLD_to_param(bld);
  if (params != nullptr) ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  if (ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1) {
    // Bytes in pub that do not decode to a point on the curve make this step fail, which is how
    // SharedX rejects a bad peer key.
    if (EVP_PKEY_fromdata(ctx, &key, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) != 1) {
      key = nullptr;
    }
  }
  // The free calls accept null, so this one exit serves whichever step failed above.
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return key;
}

}  // namespace

Bytes Md5(const uint8_t* data, size_t size) {
  Bytes out(16);
  unsigned int n = 0;
  // Failure gives an empty vector, not sixteen zero bytes, so a caller can tell it from a digest
  // by the size.
  if (EVP_Digest(data, size, out.data(), &n, EVP_md5(), nullptr) != 1 || n != 16) return Bytes();
  return out;
}

Bytes HmacSha256(const Bytes& key, const uint8_t* data, size_t size) {
  Bytes out(32);
  unsigned int n = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data, size, out.data(), &n) ==
          nullptr ||
      n != 32) {
    return Bytes();
  }
  return out;
}

bool RandomBytes(uint8_t* out, size_t size) {
  // RAND_bytes reports failure as 0 or -1, so only an exact 1 counts as success.
  return RAND_bytes(out, static_cast<int>(size)) == 1;
}

std::string HexEncode(const uint8_t* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    // High nibble first: 0xa7 becomes 'a' (10) and then '7'.
    text[2 * i] = kDigits[data[i] >> 4];
    text[2 * i + 1] = kDigits[data[i] & 15];
  }
  return text;
}

std::string HexEncode(const Bytes& data) { return HexEncode(data.data(), data.size()); }

bool HexDecode(const std::string& text, Bytes* out) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return false;
  // Decoding into a local vector leaves *out untouched when a bad digit turns up halfway. Empty
  // text succeeds with an empty result.
  Bytes bytes(text.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int hi = value(text[2 * i]);
    const int lo = value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // For "7f", hi is 7 and lo is 15, giving 7 * 16 + 15 = 127.
    bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  *out = std::move(bytes);
  return true;
}

namespace {

// AES-128-GCM contexts of the calling thread, keyed once per key: the key
// schedule is rebuilt only when a datagram comes with another key than the
// thread's last one, and the 12-byte nonce is GCM's default length.
class GcmContexts {
 public:
  GcmContexts() : enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new()) {
    // The cipher is chosen once here, without key or nonce. Later inits pass a null cipher and
    // keep this choice; if any part fails, ok_ stays false and Ready refuses every call.
    ok_ = enc_ != nullptr && dec_ != nullptr &&
          EVP_EncryptInit_ex(enc_, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
          EVP_DecryptInit_ex(dec_, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1;
  }
  ~GcmContexts() {
    OPENSSL_cleanse(enc_key_, sizeof(enc_key_));
    OPENSSL_cleanse(dec_key_, sizeof(dec_key_));
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
  }
  GcmContexts(const GcmContexts&) = delete;
  GcmContexts& operator=(const GcmContexts&) = delete;

  static GcmContexts& OfThisThread() {
    // Created at a thread's first use and destroyed when the thread ends, so no lock is needed. A
    // context carries the state of one message, so finish that message before asking for the same
    // direction again.
    thread_local GcmContexts contexts;
    return contexts;
  }

  // The context ready for `nonce` under `key`; null on failure.
  EVP_CIPHER_CTX* Encrypt(const uint8_t key[16], const uint8_t nonce[12]) {
    return Ready(enc_, enc_key_, &enc_keyed_, key, nonce, &EVP_EncryptInit_ex);
  }
  EVP_CIPHER_CTX* Decrypt(const uint8_t key[16], const uint8_t nonce[12]) {
    return Ready(dec_, dec_key_, &dec_keyed_, key, nonce, &EVP_DecryptInit_ex);
  }

 private:
  using Init = int (*)(EVP_CIPHER_CTX*, const EVP_CIPHER*, ENGINE*, const unsigned char*,
                       const unsigned char*);
  // Shared by both directions: starts a new message on ctx, loading the key only when it differs
  // from the one in held.
  EVP_CIPHER_CTX* Ready(EVP_CIPHER_CTX* ctx, uint8_t* held, bool* keyed, const uint8_t key[16],
                        const uint8_t nonce[12], Init init) {
    if (!ok_) return nullptr;
    // keyed tells whether held matches what the context has loaded; before the first successful
    // init it does not. The comparison takes the same time wherever the keys differ.
    const bool same = *keyed && CRYPTO_memcmp(held, key, 16) == 0;
    // A null key keeps the existing key schedule and sets only the nonce. After a failure the
    // context's state is uncertain, so keyed is cleared and the next call loads the key in full.
    if (init(ctx, nullptr, nullptr, same ? nullptr : key, nonce) != 1) {
      *keyed = false;
      return nullptr;
    }
    if (!same) {
      std::memcpy(held, key, 16);
      *keyed = true;
    }
    return ctx;
  }

  EVP_CIPHER_CTX* enc_;
  EVP_CIPHER_CTX* dec_;
  bool ok_ = false;
  bool enc_keyed_ = false;
  bool dec_keyed_ = false;
  // Copies of the keys last loaded, kept only for comparison in Ready and wiped by the destructor.
  uint8_t enc_key_[16] = {};
  uint8_t dec_key_[16] = {};
};

}  // namespace

bool AesGcmSeal(const uint8_t key[16], const uint8_t nonce[12], const uint8_t* plain,
                size_t size, size_t tag_length, Bytes* out, const uint8_t* aad, size_t aad_size) {
  // The EVP calls take int lengths, hence the INT32_MAX limits before the casts below. Nonce reuse
  // is not checked here: the caller must never seal two different messages with one key and nonce.
  if (tag_length < 4 || tag_length > 16 || size > INT32_MAX || aad_size > INT32_MAX ||
      (aad == nullptr && aad_size != 0)) {
    return false;
  }
  EVP_CIPHER_CTX* ctx = GcmContexts::OfThisThread().Encrypt(key, nonce);
  if (ctx == nullptr) return false;
  // Text and tag share one buffer: 100 plain bytes with a 16-byte tag give 116 bytes, the tag
  // starting at offset 100.
  Bytes result(size + tag_length);
  int n = 0;
  int tail = 0;
  int aad_n = 0;
  // An update with a null output feeds additional data, which GCM accepts only before the text.
  // The tag exists only after the final call, so it is fetched last.
  bool ok = (aad_size == 0 ||
             EVP_EncryptUpdate(ctx, nullptr, &aad_n, aad, static_cast<int>(aad_size)) == 1) &&
            (size == 0 || EVP_EncryptUpdate(ctx, result.data(), &n, plain,
                                            static_cast<int>(size)) == 1) &&
            EVP_EncryptFinal_ex(ctx, result.data() + n, &tail) == 1 &&
            static_cast<size_t>(n + tail) == size &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_length),
                                result.data() + size) == 1;
  if (ok) *out = std::move(result);
  return ok;
}

bool AesGcmOpen(const uint8_t key[16], const uint8_t nonce[12], const uint8_t* sealed,
                size_t size, size_t tag_length, Bytes* plain, const uint8_t* aad, size_t aad_size) {
  // The input must hold at least one byte of text besides the tag. Seal accepts an empty plain
  // text, but its tag-only output is refused here.
  if (tag_length < 4 || tag_length > 16 || size <= tag_length || size > INT32_MAX ||
      aad_size > INT32_MAX || (aad == nullptr && aad_size != 0)) {
    return false;
  }
  const size_t text = size - tag_length;
  EVP_CIPHER_CTX* ctx = GcmContexts::OfThisThread().Decrypt(key, nonce);
  if (ctx == nullptr) return false;
  Bytes result(text);
  uint8_t tag[16];
  // Copied because the control call below takes a non-const pointer.
  std::memcpy(tag, sealed + text, tag_length);
  int n = 0;
  int tail = 0;
  int aad_n = 0;
  // The final call is what compares the tag. Until it succeeds, result holds unverified text, so
  // it reaches *plain only afterwards.
  bool ok = (aad_size == 0 ||
             EVP_DecryptUpdate(ctx, nullptr, &aad_n, aad, static_cast<int>(aad_size)) == 1) &&
            EVP_DecryptUpdate(ctx, result.data(), &n, sealed, static_cast<int>(text)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_length), tag) ==
                1 &&
            EVP_DecryptFinal_ex(ctx, result.data() + n, &tail) == 1 &&
            static_cast<size_t>(n + tail) == text;
  if (ok) *plain = std::move(result);
  return ok;
}

EcKey::~EcKey() { EVP_PKEY_free(AsKey(pkey_)); }

std::unique_ptr<EcKey> EcKey::Generate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (key == nullptr) return nullptr;
  return std::unique_ptr<EcKey>(new EcKey(key));
}

std::unique_ptr<EcKey> EcKey::FromPrivate(const Bytes& scalar) {
  if (scalar.size() != 32) return nullptr;
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  // The allocations are not checked one by one; the condition below tests all three, and the free
  // calls accept null.
  BIGNUM* priv = BN_bin2bn(scalar.data(), 32, nullptr);
  EC_POINT* point = group ? EC_POINT_new(group) : nullptr;
  uint8_t pub[65];
  size_t pub_size = 0;
  // KeyFromData needs the public point too, so it is computed as scalar times generator. A zero
  // scalar has no usable public point and is refused.
  if (group && priv && point && !BN_is_zero(priv) &&
      EC_POINT_mul(group, point, priv, nullptr, nullptr, nullptr) == 1) {
    pub_size = EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, pub, sizeof(pub),
                                  nullptr);
  }
  // pub_size is 65 (one format byte, 32 of x, 32 of y) only if every step above succeeded.
  EVP_PKEY* key = pub_size == 65 ? KeyFromData(pub, pub_size, priv) : nullptr;
  EC_POINT_free(point);
  // Clears the scalar's memory before releasing it.
  BN_clear_free(priv);
  EC_GROUP_free(group);
  if (key == nullptr) return nullptr;
  return std::unique_ptr<EcKey>(new EcKey(key));
}

std::unique_ptr<EcKey> EcKey::Load(const std::string& path) {
  std::string pem;
  if (!ReadSecretFile(path, &pem)) return nullptr;
  // The BIO reads straight from pem without copying, so it is freed before the text is wiped.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  OPENSSL_cleanse(pem.data(), pem.size());
  if (key == nullptr) return nullptr;
  std::unique_ptr<EcKey> result(new EcKey(key));
  if (result->PublicCompressed().size() != 33) return nullptr;  // not a P-256 key
  return result;
}

bool EcKey::Save(const std::string& path) const {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return false;
  // No cipher is given, so the PEM is not encrypted and the file's mode is what protects the key.
  bool ok = PEM_write_bio_PrivateKey(bio, AsKey(pkey_), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own memory, so it is copied out before BIO_free.
  if (ok) ok = size > 0 && WriteSecretFile(path, std::string(data, static_cast<size_t>(size)));
  BIO_free(bio);
  return ok;
}

Bytes EcKey::PublicCompressed() const {
  uint8_t pub[65];
  size_t size = 0;
  if (EVP_PKEY_get_octet_string_param(AsKey(pkey_), OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof(pub),
                                      &size) != 1) {
    return Bytes();
  }
  // OpenSSL may hand out the point already compressed; then it is returned as it is.
  if (size == 33 && (pub[0] == 2 || pub[0] == 3)) return Bytes(pub, pub + 33);
  if (size != 65 || pub[0] != 4) return Bytes();
  Bytes out(33);
  // pub[64] is the last byte of y, so its low bit is y's parity: a y ending in 0x0b gives 3, one
  // ending in 0x0a gives 2.
  out[0] = static_cast<uint8_t>(2 + (pub[64] & 1));
  std::memcpy(out.data() + 1, pub + 1, 32);
  return out;
}

bool EcKey::SharedX(const uint8_t* peer, size_t size, Bytes* x) const {
  if (peer == nullptr || (size != 33 && size != 65)) return false;
  EVP_PKEY* peer_key = KeyFromData(peer, size, nullptr);
  if (peer_key == nullptr) return false;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, AsKey(pkey_), nullptr);
  Bytes secret(32);
  size_t n = secret.size();
  // The argument 1 asks OpenSSL to validate the peer key before deriving. The secret is the bare x
  // coordinate, with no key derivation applied.
  bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
            EVP_PKEY_derive_set_peer_ex(ctx, peer_key, 1) == 1 &&
            EVP_PKEY_derive(ctx, secret.data(), &n) == 1 && n == 32;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer_key);
  if (ok) *x = std::move(secret);
  return ok;
}

bool WriteSecretFile(const std::string& path, const std::string& data) {
  // O_EXCL makes creation fail when the path exists, even as a symbolic link, and the mode applies
  // from creation on, so the file is never briefly open to others.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    // A short write is resumed from done; an error or zero ends the loop and fails the size check
    // below.
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool ok = done == data.size() && fsync(fd) == 0;
  close(fd);
  // Removing the partial file also lets a later attempt succeed, since O_EXCL would refuse a
  // leftover.
  if (!ok) unlink(path.c_str());
  return ok;
}

bool ReadSecretFile(const std::string& path, std::string* data) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  // The checks run on the open descriptor, so the file checked is the file read. Any group or
  // other permission bit fails: 0600 & 077 is 0, but 0640 & 077 is 040.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 ||
      st.st_uid != geteuid() || st.st_size > 65536) {
    close(fd);
    return false;
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = read(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  // Fails when a read error occurred or the file shrank after fstat.
  if (done != text.size()) return false;
  *data = std::move(text);
  return true;
}

}  // namespace testroom
