/*
 * Turns an enciphered model description back into plain text. decryptFileToStream loads a whole
 * file and calls Decrypt, which takes its own copy of the process-wide key and hands over to
 * DecryptWithKey; that walks the chained blocks through TeaDecryptECB and strips header, filler
 * and trailing zeros. The key is the only shared state, and its mutex is held just while the key
 * is copied or replaced, not while deciphering.
 */
#include "nn/runtime/obra_decrypt.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace obra {
namespace {

constexpr uint32_t kDelta = 0x9E3779B9u;
constexpr uint32_t kSum16 = 0xE3779B90u;  // 16 * kDelta mod 2^32
constexpr int32_t kKeySize = 16;

std::mutex g_key_mutex;
// Project default; real deployments set the key their model tool used.
// Never destroyed: models may still load on worker threads while the process exits.
std::string& g_key = *new std::string("kivo.nn.model.k1");  // guarded by g_key_mutex

uint32_t LoadBE(const uint8_t* p) {
  // Each byte is widened before its shift: promoted to a signed int instead, 0x80 << 24 would run
  // into the sign bit.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void StoreBE(uint32_t v, uint8_t* p) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

bool SetModelDecipherKey(const std::string& key) {
  if (key.size() != kKeySize) return false;
  std::lock_guard<std::mutex> lock(g_key_mutex);
  g_key = key;
  return true;
}

std::string GetModelDecipherKey() {
  std::lock_guard<std::mutex> lock(g_key_mutex);
  return g_key;
}

void TeaDecryptECB(const uint8_t* in, const uint8_t* key, uint8_t* out) {
  uint32_t y = LoadBE(in);
  uint32_t z = LoadBE(in + 4);
  const uint32_t k0 = LoadBE(key), k1 = LoadBE(key + 4), k2 = LoadBE(key + 8),
                 k3 = LoadBE(key + 12);
  // Starts from the sum reached after 16 rounds and steps down to 0, running the cipher backwards.
  // Both words are loaded before either is stored, so `in` and `out` may be the same block.
  uint32_t sum = kSum16;
  for (int i = 0; i < 16; ++i) {
    z -= ((y << 4) + k2) ^ (y + sum) ^ ((y >> 5) + k3);
    y -= ((z << 4) + k0) ^ (z + sum) ^ ((z >> 5) + k1);
    sum -= kDelta;
  }
  StoreBE(y, out);
  StoreBE(z, out + 4);
}

bool DecryptWithKey(const uint8_t* data, int32_t length, const uint8_t* key, uint8_t* out,
                    int32_t* out_length) {
  if (data == nullptr || out_length == nullptr || length < 16 || length % 8 != 0) return false;
  uint8_t prev_x[8] = {};
  uint8_t prev_c[8] = {};
  uint8_t plain[8];
  int32_t filler = 0;
  int32_t body = 0;
  for (int32_t k = 0; k < length; k += 8) {
    const uint8_t* c = data + k;
    uint8_t mixed[8];
    // Undoes the chaining: XOR with the previous x, decipher, then XOR with the previous
    // ciphertext. Both are zero for the first block, and prev_x must keep x as it was before that
    // second XOR.
    for (int b = 0; b < 8; ++b) mixed[b] = c[b] ^ prev_x[b];
    uint8_t x[8];
    TeaDecryptECB(mixed, key, x);
    for (int b = 0; b < 8; ++b) plain[b] = x[b] ^ prev_c[b];
    std::memcpy(prev_x, x, 8);
    std::memcpy(prev_c, c, 8);
    if (k == 0) {
      filler = plain[0] & 7;
      // Length 24 with filler 3 gives a body of 24 - 3 - 10 = 11 bytes; length 16 with filler 7
      // gives -1 and is refused.
      body = length - filler - 10;
      if (body < 0 || out == nullptr || body > *out_length) return false;
    }
    // Plain stream: 1 + filler + 2 header bytes, the body, 7 zero bytes;
    // together exactly `length` bytes.
    for (int b = 0; b < 8; ++b) {
      // With filler 3, byte 6 of the first block lands at position 0. Body bytes are written
      // before the zeros are checked, so after a false return `out` may hold text while
      // *out_length is unchanged.
      const int32_t pos = k + b - 3 - filler;
      if (pos < 0) continue;
      if (pos < body) {
        out[pos] = plain[b];
      } else if (plain[b] != 0) {
        return false;
      }
    }
  }
  *out_length = body;
  return true;
}

bool Decrypt(const uint8_t* data, int32_t length, uint8_t* out, int32_t* out_length) {
  // The local copy keeps key.data() valid for the whole call even if another thread sets a new key
  // meanwhile.
  const std::string key = GetModelDecipherKey();
  return DecryptWithKey(data, length, reinterpret_cast<const uint8_t*>(key.data()), out,
                        out_length);
}

bool decryptFileToStream(const std::string& path, std::ostream& out) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return false;
  if (std::fseek(file.get(), 0, SEEK_END) != 0) return false;
  const long size = std::ftell(file.get());
  // Lengths are 32-bit signed: anything from 2 GiB up cannot be deciphered.
  if (size < 0 || size > 0x7FFFFFFFL - 1) return false;
  if (std::fseek(file.get(), 0, SEEK_SET) != 0) return false;
  std::vector<uint8_t> data(static_cast<size_t>(size));
  if (size > 0 && std::fread(data.data(), 1, data.size(), file.get()) != data.size()) return false;
  file.reset();
  std::vector<uint8_t> text(data.size() + 1, 0);
  int32_t text_length = static_cast<int32_t>(size);
  if (!Decrypt(data.data(), static_cast<int32_t>(size), text.data(), &text_length)) return false;
  out.write(reinterpret_cast<const char*>(text.data()), text_length);
  return static_cast<bool>(out);
}

}  // namespace obra
