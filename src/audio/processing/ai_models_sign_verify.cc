/*
 * Reads a protobuf list of file names and MD5 digests, checks an ECDSA signature over the entries,
 * and only then hashes the listed files on disk. verify_en_file drives the path: the list is
 * decoded, names and digests are joined and hashed with SHA-1, and the signature is parsed and
 * verified before a file digest is compared. Failures on that path end in a warning event through
 * RaiseObraLoadFailed. The one piece of shared state is the verification key, kept behind a mutex
 * and copied out for each verification, so it has to be set before the check it should apply to.
 */
#include "audio/processing/ai_models_sign_verify.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <cstdio>
#include <mutex>

#include "audio/engine/audio_event.h"
#include "audio/engine/audio_event_codes.h"
#include "base/log/zvc_log.h"
#include "base/path/zvc_path.h"

namespace zvmorvik::audio {
namespace {

// The placeholder key's seed: the point is found from public data, so its
// discrete logarithm (the private key) is known to nobody.
constexpr char kPlaceholderSeed[] = "kivo neural model list placeholder verification key";

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// One length-delimited field of at most kModelsSignMaxField bytes.
int DecodeBytes(zv_pb_buffer_t* buf, std::string* out) {
  // The bytes go through a fixed stack buffer and are assigned with an explicit length, so raw
  // digests and signatures keep their zero bytes. A repeated field replaces the earlier value
  // rather than extending it.
  uint8_t bytes[kModelsSignMaxField];
  uint32_t length = 0;
  if (!zv_pb_decode_string(buf, bytes, kModelsSignMaxField, &length)) return 0;
  out->assign(reinterpret_cast<const char*>(bytes), length);
  return 1;
}

// x = SHA-256(seed ‖ counter) taken as a candidate X coordinate until it lies
// on the curve.
std::string PlaceholderPoint() {
  // An empty result means no point was found or OpenSSL failed. MakePublicKey refuses an empty
  // string, so VerifyDigest then returns -1 instead of verifying against a wrong key.
  std::string out;
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  EC_POINT* point = group != nullptr ? EC_POINT_new(group) : nullptr;
  BN_CTX* ctx = BN_CTX_new();
  for (uint32_t counter = 0; point != nullptr && ctx != nullptr && counter < 1000 && out.empty(); ++counter) {
    std::string material = kPlaceholderSeed;
    // The counter is appended low byte first, so 258 adds the bytes 2 and 1. Changing the order or
    // the width would give a different point.
    material.push_back(static_cast<char>(counter & 0xff));
    material.push_back(static_cast<char>(counter >> 8));
    uint8_t x[32];
    unsigned int n = 0;
    if (EVP_Digest(material.data(), material.size(), x, &n, EVP_sha256(), nullptr) != 1) break;
    BIGNUM* bx = BN_bin2bn(x, static_cast<int>(n), nullptr);
    // The 0 picks the even Y of the two that share this X. The call fails when X is not on the
    // curve, which happens for about half of all candidates, and the loop then tries the next
    // counter.
    if (bx != nullptr && EC_POINT_set_compressed_coordinates(group, point, bx, 0, ctx) == 1) {
      uint8_t encoded[65];
      if (EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, encoded, sizeof(encoded), ctx) == 65)
        out.assign(reinterpret_cast<const char*>(encoded), 65);
    }
    BN_free(bx);
  }
  BN_CTX_free(ctx);
  EC_POINT_free(point);
  EC_GROUP_free(group);
  return out;
}

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// The P-256 public key of a 65-byte uncompressed point; null when it is not
// one.
KeyPtr MakePublicKey(const std::string& point) {
  if (point.size() != 65 || static_cast<uint8_t>(point[0]) != 0x04) return nullptr;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (bld == nullptr) return nullptr;
  OSSL_PARAM* params = nullptr;
  if (OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) == 1 &&
      OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) == 1) {
    params = OSSL_PARAM_BLD_to_param(bld);
  }
  // The builder refers to the caller's point bytes until OSSL_PARAM_BLD_to_param copies them into
  // params, so it can be freed here while params stays valid for the import.
  OSSL_PARAM_BLD_free(bld);
  if (params == nullptr) return nullptr;
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 ||
      EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    key = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  KeyPtr result(key);
  if (!result) return nullptr;
  // The import takes the point as given: make sure it lies on the curve.
  EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, result.get(), nullptr);
  const bool on_curve = check != nullptr && EVP_PKEY_public_check(check) == 1;
  EVP_PKEY_CTX_free(check);
  // The move is needed because a unique_ptr cannot be copied out of a conditional expression. When
  // the check fails, result still owns the key and frees it on return.
  return on_curve ? std::move(result) : nullptr;
}

std::mutex& KeyMutex() {
  static std::mutex mutex;
  return mutex;
}
// Returns a reference to the shared string, so callers hold KeyMutex for as long as they use it.
// The first call computes the placeholder, also under that lock.
std::string& KeySetting() {
  static auto* key = new std::string(PlaceholderPoint());  // never destroyed
  return *key;
}

// 1 valid, 0 invalid (or no signature), -1 when the check itself failed.
int VerifyDigest(const uint8_t digest[20], const ECDSA_SIG* sig) {
  // A missing signature counts as invalid, not as a failed check, and is decided before the key is
  // built.
  if (sig == nullptr) return 0;
  // PublicKey locks KeyMutex, which is not recursive, so this function must not be called with
  // that mutex held.
  KeyPtr key = MakePublicKey(ZVCAIModelsSignVerify::PublicKey());
  if (!key) return -1;
  unsigned char* der = nullptr;
  // EVP_PKEY_verify takes the signature as DER, so the parsed form is encoded again. With der
  // null, OpenSSL allocates the buffer, which is why OPENSSL_free releases it below.
  const int der_length = i2d_ECDSA_SIG(sig, &der);
  if (der_length <= 0) return -1;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr);
  int result = -1;
  if (ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1) {
    result = EVP_PKEY_verify(ctx, der, static_cast<size_t>(der_length), digest, 20);
  }
  EVP_PKEY_CTX_free(ctx);
  OPENSSL_free(der);
  return result == 1 ? 1 : result == 0 ? 0 : -1;
}

}  // namespace

// Defined here so that the header needs only a forward declaration of ECDSA_SIG.
void EcdsaSigDeleter::operator()(ECDSA_SIG* sig) const { ECDSA_SIG_free(sig); }

int ModelsSignInfo::ModelFileMD5::EncodeStruct(zv_pb_buffer_t* buf) const {
  return zv_pb_encode_string(buf, 1, name.data(), name.size()) &&
         zv_pb_encode_string(buf, 2, md5.data(), md5.size());
}

int ModelsSignInfo::ModelFileMD5::DecodeStruct(zv_pb_buffer_t* buf) {
  for (;;) {
    uint32_t field = 0, wire_type = 0;
    bool end = false;
    // A false return covers both the end of the window and a malformed tag; end tells them apart.
    // A known field number with another wire type falls through to the skip branch.
    if (!zv_pb_decode_tag(buf, &field, &wire_type, &end)) return end ? 1 : 0;
    if (field == 1 && wire_type == ZV_PB_WT_STRING) {
      if (!DecodeBytes(buf, &name)) return 0;
    } else if (field == 2 && wire_type == ZV_PB_WT_STRING) {
      if (!DecodeBytes(buf, &md5)) return 0;
    } else if (!zv_pb_skip_field(buf, wire_type)) {
      return 0;
    }
  }
}

int ModelsSignInfo::EncodeStruct(zv_pb_buffer_t* buf) const {
  if (!zv_pb_encode_string(buf, 1, sign.data(), sign.size())) return 0;
  for (const ModelFileMD5& file : files) {
    // The entry's length is known before it is written: both fields are
    // strings of known size.
    uint8_t scratch[kZvPbMaxVarintBytes];
    // The 2 is the pair of one-byte tags for fields 1 and 2. A 200-byte name with a 16-byte MD5
    // gives 2 + 2 + 200 + 1 + 16 = 221, as lengths from 128 up take a two-byte varint. A change to
    // the entry's fields must be matched here, or the prefix no longer fits what follows.
    const uint64_t entry = 2 + zv_pb_encode_varint_to_buf(scratch, file.name.size()) + file.name.size() +
                           zv_pb_encode_varint_to_buf(scratch, file.md5.size()) + file.md5.size();
    if (!zv_pb_encode_tag(buf, 2, ZV_PB_WT_STRING) || !zv_pb_encode_varint_with_no_field(buf, entry) ||
        !file.EncodeStruct(buf)) {
      return 0;
    }
  }
  return 1;
}

int ModelsSignInfo::DecodeStruct(zv_pb_buffer_t* buf) {
  for (;;) {
    uint32_t field = 0, wire_type = 0;
    bool end = false;
    if (!zv_pb_decode_tag(buf, &field, &wire_type, &end)) return end ? 1 : 0;
    if (field == 1 && wire_type == ZV_PB_WT_STRING) {
      if (!DecodeBytes(buf, &sign)) return 0;
    } else if (field == 2 && wire_type == ZV_PB_WT_STRING) {
      zv_pb_buffer_t sub{};
      if (!zv_pb_decode_submsg(buf, &sub) || sub.capacity == 0) return 0;
      ModelFileMD5 file;
      if (!file.DecodeStruct(&sub)) return 0;
      // An entry joins the list only once it has decoded completely, so a broken one leaves no
      // half-filled element behind.
      files.push_back(std::move(file));
    } else if (!zv_pb_skip_field(buf, wire_type)) {
      return 0;
    }
  }
}

bool ZVCAIModelsSignVerify::SetPublicKey(const std::string& point) {
  // The point is validated before the lock is taken, so a refused key never touches the setting
  // and the OpenSSL work does not block readers.
  if (!MakePublicKey(point)) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__,
            "model list verification key refused: not an uncompressed P-256 point (%zu bytes)", point.size());
    return false;
  }
  std::lock_guard<std::mutex> lock(KeyMutex());
  KeySetting() = point;
  return true;
}

std::string ZVCAIModelsSignVerify::PublicKey() {
  std::lock_guard<std::mutex> lock(KeyMutex());
  return KeySetting();
}

ModelsSignInfo ZVCAIModelsSignVerify::decoder_module_file(const std::string& path) const {
  ModelsSignInfo info;
  // On Linux fopen can open a directory for reading, so this case has to be ruled out before the
  // size is measured.
  if (ZVCPath(path).is_directory()) return info;
  FilePtr file(std::fopen(path.c_str(), "rb"));
  if (!file) return info;
  if (std::fseek(file.get(), 0, SEEK_END) != 0) return info;
  const long size = std::ftell(file.get());
  if (size < 0) return info;
  if (size >= kModelsSignMaxFileBytes) {
    file.reset();
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "OBRA_SIGN_EN size more than 5M  read file Failed \n ");
    return info;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  std::rewind(file.get());
  // An empty file skips the read and decodes as an empty window. A short read returns the still
  // empty record.
  if (!bytes.empty() && std::fread(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) return info;
  file.reset();
  zv_pb_buffer_t buf{bytes.data(), static_cast<uint32_t>(bytes.size()), 0};
  info.DecodeStruct(&buf);  // a partial record fails the signature later
  return info;
}

bool ZVCAIModelsSignVerify::sha1_string(const std::string& text, uint8_t out[20]) const {
  unsigned int n = 0;
  return EVP_Digest(text.data(), text.size(), out, &n, EVP_sha1(), nullptr) == 1 && n == 20;
}

EcdsaSigPtr ZVCAIModelsSignVerify::decoder_esda_sig(const uint8_t* bytes, size_t length) const {
  if (bytes == nullptr || length == 0 || length > kModelsSignMaxField) return nullptr;
  const unsigned char* p = bytes;
  EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(length)));
  // d2i_ECDSA_SIG moves p past what it parsed. For a 70-byte signature followed by one extra byte,
  // p stops at 70 of 71 and the result is null.
  if (!sig || p != bytes + length) return nullptr;
  return sig;
}

bool ZVCAIModelsSignVerify::check_file_md5(const std::string& path, const std::string& expected) const {
  FilePtr file(std::fopen(path.c_str(), "rb"));
  if (!file) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1;
  uint8_t piece[1024];
  while (ok) {
    const size_t n = std::fread(piece, 1, sizeof(piece), file.get());
    if (n > 0) ok = EVP_DigestUpdate(ctx, piece, n) == 1;
    // A short read means end of file or an error, and ferror separates the two. A file of exactly
    // 2048 bytes takes two full reads and a third that returns 0.
    if (n < sizeof(piece)) {
      ok = ok && !std::ferror(file.get());
      break;
    }
  }
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, digest, &length) == 1 && length == 16;
  EVP_MD_CTX_free(ctx);
  // The comparison is on raw bytes, so a 32-character hexadecimal digest in the list fails on its
  // size.
  return ok && expected.size() == 16 && expected.compare(0, 16, reinterpret_cast<const char*>(digest), 16) == 0;
}

bool ZVCAIModelsSignVerify::verify_en_file(const std::string& folder, std::vector<std::string>& out) const {
  if (folder.empty()) return false;
  const ModelsSignInfo info = decoder_module_file(folder + "/" + kSignFileName);
  std::string message;
  // The signature covers exactly this concatenation, so the order of entries and of name before
  // digest must not change.
  for (const ModelsSignInfo::ModelFileMD5& file : info.files) message += file.name + file.md5;
  uint8_t digest[20];
  int result = -1;
  if (sha1_string(message, digest)) {
    EcdsaSigPtr sig = decoder_esda_sig(reinterpret_cast<const uint8_t*>(info.sign.data()), info.sign.size());
    // A missing or unreadable list arrives here with an empty signature and gives 0. The result
    // stays -1 when hashing fails.
    result = VerifyDigest(digest, sig.get());
  }
  if (result != 1) {
    RaiseObraLoadFailed(", verify obra.sign.en failed, verify result:" + std::to_string(result));
    return false;
  }
  for (const ModelsSignInfo::ModelFileMD5& file : info.files) {
    if (!check_file_md5(folder + "/" + file.name, file.md5)) {
      RaiseObraLoadFailed(", md5 checked failed, md5 failed file:" + file.name);
      return false;
    }
    // Names are appended without clearing out first, and those added before a later file fails
    // remain, so the list is meaningful only when the function returns true.
    out.push_back(file.name);
  }
  return true;
}

void RaiseObraLoadFailed(const std::string& detail) {
  morvik::AudioEventNotifyHelper n(kAudioLevelWarning, kAudioWarningLoadModelFailed, kAudioTagWarningLocal, nullptr);
  n.message << "AudioDevice: load obra model failed" << " " << detail;
}

std::string MORVIK_get_file_name(const std::string& path) {
  std::string p = path;
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  // "C:\models\a.bin" gives "a.bin", a path without separators comes back whole, and one ending in
  // a separator gives an empty string.
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace zvmorvik::audio
