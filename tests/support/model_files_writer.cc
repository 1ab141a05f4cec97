/*
 * Builds signed sets of model files for tests, as a folder or as a zip archive. SignedListFor
 * takes the MD5 of each file, joins names and digests into one message, has ModelSigningKey sign
 * it and encodes signature and entries as a list. WriteSignedFolder stores that list next to the
 * files, and SignedArchive adds it as the last zip entry. A missing key throws, while later
 * failures show as false or an empty string.
 */
#include "support/model_files_writer.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <zip.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "audio/processing/ai_models_sign_verify.h"
#include "base/util/zvc_md5.h"

namespace kivo::test {

ModelSigningKey::ModelSigningKey() : key_(EVP_EC_gen("P-256")) {
  if (key_ == nullptr) throw std::runtime_error("no P-256 key");
}

ModelSigningKey::~ModelSigningKey() { EVP_PKEY_free(key_); }

std::string ModelSigningKey::PublicPoint() const {
  // An uncompressed P-256 point is one format byte and two 32-byte coordinates: 1 + 32 + 32 = 65.
  unsigned char point[65];
  size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(key_, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof(point), &length) != 1)
    return {};
  return std::string(reinterpret_cast<const char*>(point), length);
}

std::string ModelSigningKey::SignSha1(const std::string& message) const {
  unsigned char digest[20];
  unsigned int n = 0;
  EVP_Digest(message.data(), message.size(), digest, &n, EVP_sha1(), nullptr);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key_, nullptr);
  // A DER-encoded P-256 signature takes at most 72 bytes and varies in size, so `length` goes in
  // as the capacity and comes back as the size used. It is set to 0 on failure, which gives an
  // empty string.
  std::string sig(128, '\0');
  size_t length = sig.size();
  if (ctx == nullptr || EVP_PKEY_sign_init(ctx) != 1 ||
      EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &length, digest, sizeof(digest)) != 1) {
    length = 0;
  }
  EVP_PKEY_CTX_free(ctx);
  sig.resize(length);
  return sig;
}

std::string RawMd5(const std::string& bytes) { return zvmorvik::getMD5_Raw(bytes); }

std::string SignedMessage(const std::vector<ListEntry>& entries) {
  std::string message;
  // Nothing separates names and digests, so the order of the entries decides the signed bytes.
  for (const auto& [name, md5] : entries) message += name + md5;
  return message;
}

std::string EncodeList(const std::string& sign, const std::vector<ListEntry>& entries) {
  zvmorvik::audio::ModelsSignInfo info;
  info.sign = sign;
  for (const auto& [name, md5] : entries) info.files.push_back({name, md5});
  // A generous upper size, cut to the bytes written afterwards. One entry with a 5-byte name, a
  // 16-byte digest and a 70-byte signature gets 64 + 70 + 64 + 42 = 240 bytes.
  std::string out(64 + sign.size() + entries.size() * 64 + SignedMessage(entries).size() * 2, '\0');
  zv_pb_buffer_t buf{reinterpret_cast<uint8_t*>(out.data()), static_cast<uint32_t>(out.size()), 0};
  if (!info.EncodeStruct(&buf)) return {};
  out.resize(buf.position);
  return out;
}

std::string SignedListFor(const ModelSigningKey& key, const std::vector<ModelFile>& files) {
  std::vector<ListEntry> entries;
  for (const auto& [name, bytes] : files) entries.emplace_back(name, RawMd5(bytes));
  // The same entries are signed and listed, which keeps the two in the same order.
  return EncodeList(key.SignSha1(SignedMessage(entries)), entries);
}

bool WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WriteSignedFolder(const std::string& dir, const ModelSigningKey& key, const std::vector<ModelFile>& files) {
  // The folder must already exist, as opening a file does not create it. A failed write returns at
  // once and leaves the earlier files in place.
  for (const auto& [name, bytes] : files) {
    if (!WriteBytes(dir + "/" + name, bytes)) return false;
  }
  return WriteBytes(dir + "/obra.sign.en", SignedListFor(key, files));
}

bool WriteZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (zf == nullptr) return false;
  bool ok = true;
  for (const ZipEntry& e : entries) {
    zip_fileinfo zi{};
    // The upper 16 bits hold the Unix mode, so a symlink gets 0xA1FF0000. The bytes of a symlink
    // entry are its target path.
    zi.external_fa = static_cast<uLong>((e.symlink ? (S_IFLNK | 0777) : (S_IFREG | 0644))) << 16;
    // "Made by" Unix (3) so readers take the high attribute bits as a mode.
    ok = ok && zipOpenNewFileInZip4_64(zf, e.name.c_str(), &zi, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                       Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                       nullptr, 0, (3 << 8) | 20, 0, 0) == ZIP_OK;
    ok = ok && zipWriteInFileInZip(zf, e.bytes.data(), static_cast<unsigned>(e.bytes.size())) == ZIP_OK;
    ok = ok && zipCloseFileInZip(zf) == ZIP_OK;
  }
  // zipClose stands first so that it runs, and frees the handle, even after an entry has failed.
  return zipClose(zf, nullptr) == ZIP_OK && ok;
}

std::string SignedArchive(const ModelSigningKey& key, const std::vector<ModelFile>& files,
                          const std::string& scratch_dir) {
  std::vector<ZipEntry> entries;
  for (const auto& [name, bytes] : files) entries.push_back({name, bytes, false});
  entries.push_back({"obra.sign.en", SignedListFor(key, files), false});
  // The name is fixed, so calls running at the same time need scratch folders of their own.
  const std::string path = scratch_dir + "/signed_archive.zip";
  if (!WriteZip(path, entries)) return {};
  std::string bytes = ReadBytes(path);
  std::remove(path.c_str());
  return bytes;
}

}  // namespace kivo::test
