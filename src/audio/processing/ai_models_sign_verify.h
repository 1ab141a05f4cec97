// ZVCAIModelsSignVerify: proves a folder of neural model files genuine and
// intact before the 3A engine may load them. The folder holds a signed list
// "obra.sign.en" (a protobuf ModelsSignInfo, stored in the clear despite its
// suffix): an ECDSA P-256 signature over the SHA-1 of every entry's name
// followed by its 16-byte MD5, in list order, and the entries themselves.
// SHA-1 and MD5 are used only because the signed list is built that way.
//
// Threading: the class is stateless and may be used from any thread. The
// verification key is a process-wide setting read and written under a
// mutex; set it before the first check.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/pb/zv_pb.h"

// OpenSSL's parsed ECDSA signature (openssl/ec.h).
typedef struct ECDSA_SIG_st ECDSA_SIG;

namespace zvmorvik::audio {

// Largest name, MD5 or signature field the reader accepts.
inline constexpr uint32_t kModelsSignMaxField = 1024;
// A list of this many bytes or more is refused unread.
inline constexpr long kModelsSignMaxFileBytes = 5 * 1024 * 1024;

struct ModelsSignInfo {
  struct ModelFileMD5 {
    std::string name;  // relative to the model folder, no terminator
    std::string md5;   // 16 raw digest bytes

    // Field 1 (name) then field 2 (MD5), both length-delimited. 1 on
    // success, 0 when the window is full.
    int EncodeStruct(zv_pb_buffer_t* buf) const;
    // Unknown fields are skipped by wire type; a field longer than 1024
    // bytes or a malformed varint fails. 1 on success, 0 on failure.
    int DecodeStruct(zv_pb_buffer_t* buf);
  };

  std::string sign;                 // DER ECDSA-Sig-Value
  std::vector<ModelFileMD5> files;  // in list order

  // Field 1 (signature) first, then each entry as tag (2, length-delimited),
  // its length and its fields.
  int EncodeStruct(zv_pb_buffer_t* buf) const;
  // An empty entry (length 0) fails. Ends with success at the window's end
  // or at a zero tag. What was decoded before a failure stays in the record.
  int DecodeStruct(zv_pb_buffer_t* buf);
};

struct EcdsaSigDeleter {
  void operator()(ECDSA_SIG* sig) const;
};
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, EcdsaSigDeleter>;

class ZVCAIModelsSignVerify {
 public:
  static constexpr const char* kSignFileName = "obra.sign.en";

  // Checks the signed list of `folder` (with or without a trailing '/') and
  // then every listed file's MD5. `out` receives the names that passed, in
  // list order. False for an empty folder (silently), and with a warning
  // event 20001 for a bad signature or the first file that fails.
  bool verify_en_file(const std::string& folder, std::vector<std::string>& out) const;

  // The list at `path`; an empty record for a directory, a file that cannot
  // be opened, or one of 5 MiB or more (logged).
  ModelsSignInfo decoder_module_file(const std::string& path) const;
  // SHA-1 of the bytes of `text` into `out`.
  bool sha1_string(const std::string& text, uint8_t out[20]) const;
  // The DER signature in `bytes`; null when it does not parse or bytes
  // follow its SEQUENCE.
  EcdsaSigPtr decoder_esda_sig(const uint8_t* bytes, size_t length) const;
  // MD5 of the file at `path`, read in pieces of 1024 bytes, equals the 16
  // bytes of `expected`.
  bool check_file_md5(const std::string& path, const std::string& expected) const;

  // The verification key: a 65-byte uncompressed P-256 point (0x04, X, Y).
  // Refuses (false, key unchanged) anything else or a point off the curve.
  // The default is a placeholder point derived from a public seed, so no
  // private key exists for it and no list verifies until a host sets its key.
  static bool SetPublicKey(const std::string& point);
  static std::string PublicKey();
};

// Raises the warning event 20001: "AudioDevice: load obra model failed "
// followed by `detail` (which starts with ", ").
void RaiseObraLoadFailed(const std::string& detail);

// The last component of `path` after turning every '\' into '/'.
std::string MORVIK_get_file_name(const std::string& path);

}  // namespace zvmorvik::audio
