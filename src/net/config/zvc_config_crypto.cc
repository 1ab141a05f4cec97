#include "net/config/zvc_config_crypto.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <fstream>
#include <sstream>

namespace zvmorvik {

void EvpPkeyDeleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

ConfigPrivateKey LoadConfigPrivateKey(const std::string& path) {
  if (path.empty()) return nullptr;
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  if (text.find("-----BEGIN") == std::string::npos) {
    // The one-line base64 form of the PKCS #8 key: give it its PEM frame.
    std::string b64;
    for (char c : text) {
      if (c != '\n' && c != '\r' && c != ' ' && c != '\t') b64 += c;
    }
    std::string pem = "-----BEGIN PRIVATE KEY-----\n";
    for (size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
    pem += "-----END PRIVATE KEY-----\n";
    text.swap(pem);
  }
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) return nullptr;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  OPENSSL_cleanse(text.data(), text.size());
  if (key != nullptr && EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    key = nullptr;
  }
  return ConfigPrivateKey(key);
}

std::optional<std::vector<uint8_t>> UnpadConfigBlock(const uint8_t* block, size_t size) {
  size_t i = 0;
  while (i < size && block[i] == 0) ++i;
  while (i < size && block[i] != 0) ++i;
  if (i >= size) return std::nullopt;  // no separator: not a padded block
  return std::vector<uint8_t>(block + i + 1, block + size);
}

std::optional<std::vector<uint8_t>> DecipherConfigBlocks(EVP_PKEY* key,
                                                         const std::vector<uint8_t>& data) {
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return std::nullopt;
  const int key_size = EVP_PKEY_get_size(key);
  if (key_size <= 0) return std::nullopt;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  if (ctx == nullptr) return std::nullopt;
  std::optional<std::vector<uint8_t>> result;
  if (EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> plain(static_cast<size_t>(key_size));
    bool ok = true;
    for (size_t pos = 0; pos < data.size() && ok; pos += static_cast<size_t>(key_size)) {
      size_t len = std::min(static_cast<size_t>(key_size), data.size() - pos);
      size_t plain_len = plain.size();
      ok = EVP_PKEY_decrypt(ctx, plain.data(), &plain_len, data.data() + pos, len) == 1;
      if (!ok) break;
      std::optional<std::vector<uint8_t>> message = UnpadConfigBlock(plain.data(), plain_len);
      ok = message.has_value();
      if (ok) out.insert(out.end(), message->begin(), message->end());
    }
    if (ok) result = std::move(out);
  }
  EVP_PKEY_CTX_free(ctx);
  return result;
}

}  // namespace zvmorvik
