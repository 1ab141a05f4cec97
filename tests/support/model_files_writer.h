// Writers for the neural model files tests: a P-256 signing key of the
// test's own, signed file lists ("obra.sign.en"), whole signed folders and
// zip archives (symbolic-link entries included) written with minizip.
// Plain helpers; one thread per object.
#pragma once

#include <openssl/types.h>

#include <string>
#include <utility>
#include <vector>

namespace kivo::test {

// A fresh P-256 key pair.
class ModelSigningKey {
 public:
  ModelSigningKey();
  ~ModelSigningKey();
  ModelSigningKey(const ModelSigningKey&) = delete;
  ModelSigningKey& operator=(const ModelSigningKey&) = delete;

  // The 65-byte uncompressed public point.
  std::string PublicPoint() const;
  // DER ECDSA signature of the SHA-1 of `message`.
  std::string SignSha1(const std::string& message) const;

 private:
  EVP_PKEY* key_ = nullptr;
};

// (name, bytes) of one model file.
using ModelFile = std::pair<std::string, std::string>;

// The 16 raw MD5 bytes of `bytes`.
std::string RawMd5(const std::string& bytes);

// A list entry as stored: its name and the MD5 field (normally RawMd5).
using ListEntry = std::pair<std::string, std::string>;
// The signed message of the entries: name then MD5, in order.
std::string SignedMessage(const std::vector<ListEntry>& entries);
// The bytes of a list with `sign` and the entries.
std::string EncodeList(const std::string& sign, const std::vector<ListEntry>& entries);
// The list of `files` (raw MD5s) signed with `key`.
std::string SignedListFor(const ModelSigningKey& key, const std::vector<ModelFile>& files);

bool WriteBytes(const std::string& path, const std::string& bytes);
std::string ReadBytes(const std::string& path);

// Writes every file and their signed list into `dir` (which must exist).
bool WriteSignedFolder(const std::string& dir, const ModelSigningKey& key, const std::vector<ModelFile>& files);

struct ZipEntry {
  std::string name;
  std::string bytes;      // the link target for a symbolic link
  bool symlink = false;   // stored with Unix mode S_IFLNK
};
// Writes a deflated zip archive of the entries to `path`.
bool WriteZip(const std::string& path, const std::vector<ZipEntry>& entries);
// The archive of `files` plus their signed list, as bytes.
std::string SignedArchive(const ModelSigningKey& key, const std::vector<ModelFile>& files,
                          const std::string& scratch_dir);

}  // namespace kivo::test
