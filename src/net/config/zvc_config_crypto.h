// The RSA decipher of the downloaded server configuration: the private key
// is read from a key file (the deployment's PKCS #8 key, as PEM or as its
// one-line base64 text) and every block of the key's size goes through the
// raw private-key operation. Stateless; callable from any thread.
#ifndef KIVO_NET_CONFIG_ZVC_CONFIG_CRYPTO_H_
#define KIVO_NET_CONFIG_ZVC_CONFIG_CRYPTO_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace zvmorvik {

struct EvpPkeyDeleter {
  void operator()(EVP_PKEY* key) const;
};
using ConfigPrivateKey = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;

// The RSA private key in `path`; null when the file is missing, unreadable
// or holds no RSA private key. The key's bytes are never logged.
ConfigPrivateKey LoadConfigPrivateKey(const std::string& path);

// Cuts `data` into blocks of the key's size (the last may be shorter),
// deciphers each with the raw RSA operation and keeps, of each result
// without its leading zero bytes, what follows the first zero byte (the
// message of a PKCS #1 v1.5 block). Nothing when the key is missing or not
// RSA, or when a block fails or has no zero separator.
std::optional<std::vector<uint8_t>> DecipherConfigBlocks(EVP_PKEY* key,
                                                         const std::vector<uint8_t>& data);

// The unpadding rule alone, on one raw block result.
std::optional<std::vector<uint8_t>> UnpadConfigBlock(const uint8_t* block, size_t size);

}  // namespace zvmorvik

#endif  // KIVO_NET_CONFIG_ZVC_CONFIG_CRYPTO_H_
