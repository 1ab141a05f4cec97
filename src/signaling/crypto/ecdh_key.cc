/*
 * Derives a 16-byte session key by ECDH on P-256 with a server's public key. Each call makes a new
 * key pair, gives out its compressed public point, decodes the server key from hex, computes the
 * shared secret and takes the raw MD5 of it as the key. The steps run in a fixed order and each
 * failure returns its own stage's code. The peer can reach the same key from its private key and
 * the point given out here.
 */
#include "signaling/crypto/ecdh_key.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "base/log/zvc_log.h"
#include "base/util/zvc_md5.h"
#include "net/env/zv_env_profile.h"

#define ECDH_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {

namespace {

// These deleters let unique_ptr free the OpenSSL objects, so the many early returns below need no
// cleanup of their own.
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct GroupFree {
  void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};

using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using GroupPtr = std::unique_ptr<EC_GROUP, GroupFree>;
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;

// Upper bound of the shared secret the agreement may write.
constexpr size_t kMaxSecret = 512;

// A fresh key pair on P-256, or null.
PkeyPtr NewP256Key(int* failedStep) {
  // On failure the step number tells the caller which result to return: 1 for setup, 2 for
  // generation. On success it is not written.
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  // The curve can be chosen only after keygen_init has put the context into key generation mode,
  // so the order of these tests matters.
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_group_name(ctx.get(), SN_X9_62_prime256v1) != 1) {
    *failedStep = 1;
    return nullptr;
  }
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &key) != 1 || key == nullptr) {
    *failedStep = 2;
    return nullptr;
  }
  // Ownership of the raw key passes to the smart pointer here.
  return PkeyPtr(key);
}

}  // namespace

// Turns two characters into one byte; an odd last character forms a byte alone, so "0A1" gives
// 0x0A and 0x01. The output must have room for (length + 1) / 2 bytes. A null argument returns
// without touching the count.
void ReadBufferHex(const char* text, int length, uint8_t* out, int* count) {
  if (text == nullptr || out == nullptr || count == nullptr) return;
  if (length < 1) {
    *count = 0;
    return;
  }
  int n = 0;
  for (int i = 0; i < length; i += 2) {
    // The third element ends the string for strtoul, which would otherwise read on past the pair.
    char pair[3] = {text[i], i + 1 < length ? text[i + 1] : '\0', '\0'};
    // strtoul reads the leading hex digits of the pair; none gives 0.
    out[n++] = static_cast<uint8_t>(std::strtoul(pair, nullptr, 16));
  }
  *count = n;
}

// Reads the key from the default environment profile on first use and keeps it for the life of the
// process. Initialisation of a function-level static is thread-safe in C++, and since the string
// is not destroyed, the reference stays valid during shutdown.
const std::string& BuiltInAccessPublicKey() {
  static const std::string& key = *new std::string([] {  // never destroyed
    ZVEnvProfile profile(ZVEnvProfile::kDefault);
    return profile.GetKIVOEnv().access_public_key;
  }());
  return key;
}

// The empty key makes the other overload use the built-in server key.
int GetECDHShareKey(ZVCopyOnWriteBuffer& shareKey, ZVCopyOnWriteBuffer& ownPublicKey) {
  return GetECDHShareKey(std::string(), shareKey, ownPublicKey);
}

// shareKey is written only at the very end, but ownPublicKey is extended in step 6, so a later
// failure leaves the public point in it. Callers should use neither unless the result is kECDHOk.
int GetECDHShareKey(const std::string& serverKeyHex, ZVCopyOnWriteBuffer& shareKey,
                    ZVCopyOnWriteBuffer& ownPublicKey) {
  int result = kECDHOk;

  // Steps 1 and 2: the key pair of this attempt.
  int failedStep = 0;
  PkeyPtr own = NewP256Key(&failedStep);
  if (!own) {
    // The log texts name EC_KEY functions, while the work is done by EVP calls; search by result
    // code rather than by the function in the log.
    if (failedStep == 1) {
      ECDH_LOG(kLevelError, "ECDH:EC_KEY_new_by_curve_name failed.");
      return kECDHNewKeyFailed;
    }
    ECDH_LOG(kLevelError, "ECDH:EC_KEY_generate_key failed.");
    return kECDHGenerateFailed;
  }

  // Step 3: the public point in the key's own (uncompressed) form.
  uint8_t ownPoint[133];
  size_t ownPointLen = 0;
  if (EVP_PKEY_get_octet_string_param(own.get(), OSSL_PKEY_PARAM_PUB_KEY, ownPoint,
                                      sizeof(ownPoint), &ownPointLen) != 1) {
    ECDH_LOG(kLevelError, "ECDH:EC_KEY_get0_public_key failed.");
    return kECDHPublicKeyFailed;
  }
  // Step 4: its size; an empty point is noted and the steps go on.
  if (ownPointLen == 0) {
    ECDH_LOG(kLevelError, "ECDH:EC_KEY_get0_public_key failed.");
    result = kECDHPublicKeyFailed;
  }

  // Step 5: the compressed form, written into a buffer of that size.
  std::vector<uint8_t> compressed(ownPointLen);
  size_t compressedLen = 0;
  // The format is a property of the key and must be switched before the second read, which would
  // otherwise return the uncompressed point again. An empty point fails here before the vector is
  // used.
  if (ownPointLen == 0 ||
      EVP_PKEY_set_utf8_string_param(own.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                     OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_COMPRESSED) != 1 ||
      EVP_PKEY_get_octet_string_param(own.get(), OSSL_PKEY_PARAM_PUB_KEY, compressed.data(),
                                      compressed.size(), &compressedLen) != 1 ||
      compressedLen == 0) {
    ECDH_LOG(kLevelError, "ECDH:EC_POINT_point2oct failed, pubkeyLenCli:%d.",
             static_cast<int>(ownPointLen));
    return kECDHPoint2OctFailed;
  }
  // Step 6.
  ownPublicKey.AppendData(compressed.data(), compressedLen);

  // Step 7: the server key bytes.
  const std::string& hex = serverKeyHex.empty() ? BuiltInAccessPublicKey() : serverKeyHex;
  // Rounds up for an odd digit count and adds one spare byte: 66 hex digits give 34 bytes of room
  // for 33 decoded ones.
  std::vector<uint8_t> serverKey((hex.size() + 1) / 2 + 1);
  int serverKeyLen = 0;
  ReadBufferHex(hex.data(), static_cast<int>(hex.size()), serverKey.data(), &serverKeyLen);

  // Steps 8 to 10: the server point on the curve.
  GroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  if (!group) {
    ECDH_LOG(kLevelError, "ECDH:EC_KEY_get0_group failed, return NULL.");
    return kECDHGroupFailed;
  }
  PointPtr point(EC_POINT_new(group.get()));
  if (!point) {
    ECDH_LOG(kLevelError, "ECDH:EC_POINT_new failed, return NULL.");
    return kECDHPointNewFailed;
  }
  // Accepts compressed and uncompressed encodings, and fails when the bytes do not describe a
  // point on the curve.
  if (EC_POINT_oct2point(group.get(), point.get(), serverKey.data(),
                         static_cast<size_t>(serverKeyLen), nullptr) != 1) {
    ECDH_LOG(kLevelError, "ECDH:EC_POINT_oct2point failed, return NULL.");
    return kECDHOct2PointFailed;
  }

  // Step 11: ECDH with the own private key, no derivation function.
  int secretLen = -1;
  uint8_t secret[kMaxSecret];
  {
    PkeyPtr peer(EVP_PKEY_new());
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
    // Goes in as the room available and comes back as the bytes written, 32 for P-256.
    size_t len = sizeof(secret);
    // The order is required: the peer key needs the curve parameters before it can take an encoded
    // point, and the context needs init and peer before it can derive.
    if (peer && ctx && EVP_PKEY_copy_parameters(peer.get(), own.get()) == 1 &&
        EVP_PKEY_set1_encoded_public_key(peer.get(), serverKey.data(),
                                         static_cast<size_t>(serverKeyLen)) == 1 &&
        EVP_PKEY_derive_init(ctx.get()) == 1 && EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) == 1 &&
        EVP_PKEY_derive(ctx.get(), secret, &len) == 1 && len > 0) {
      secretLen = static_cast<int>(len);
    }
  }
  if (secretLen <= 0) {
    ECDH_LOG(kLevelError, "ECDH:ECDH_compute_key failed: %d", secretLen);
    return kECDHComputeFailed;
  }

  // Step 12: the session key.
  std::string digest =
      getMD5_Raw(std::string(reinterpret_cast<const char*>(secret), static_cast<size_t>(secretLen)));
  // The raw secret is wiped as soon as the digest exists. OPENSSL_cleanse is used because a plain
  // memset on a buffer not read again may be optimised away.
  OPENSSL_cleanse(secret, sizeof(secret));
  // A raw MD5 has 16 bytes; another size is treated as a failed agreement, and shareKey is left
  // alone.
  if (digest.size() != 16) {
    ECDH_LOG(kLevelError, "ECDH:ECDH_compute_key failed: %d", secretLen);
    return kECDHComputeFailed;
  }
  shareKey.SetData(digest.data(), digest.size());
  // Must follow SetData, which reads these bytes; it clears the local copy of the session key.
  OPENSSL_cleanse(digest.data(), digest.size());
  ECDH_LOG(kLevelInfo, "ECDH:Generate public and share key success");
  return result;
}

}  // namespace zvmorvik
