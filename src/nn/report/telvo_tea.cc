/*
 * Enciphers a byte string with 16-round TEA, chaining the 8-byte blocks in both directions.
 * Encrypt frames the data as a head byte, random fill, two random bytes, the data and seven zeros;
 * GetEncryptSize gives the length of that frame, which `out` must be able to hold.
 */
#include "nn/report/telvo_tea.h"

#include <cstdlib>
#include <cstring>

namespace telvo {
namespace {

constexpr int kBlock = 8;
constexpr int kRounds = 16;
constexpr uint32_t kDelta = 0x9E3779B9u;

uint32_t ReadBE(const uint8_t* p) {
  // Widened before shifting, since a byte promoted to int could overflow when shifted by 24.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void WriteBE(uint32_t v, uint8_t* p) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

void TeaEncryptECB(const uint8_t* block, const uint8_t* key, uint8_t* out) {
  uint32_t y = ReadBE(block);
  uint32_t z = ReadBE(block + 4);
  const uint32_t k0 = ReadBE(key), k1 = ReadBE(key + 4), k2 = ReadBE(key + 8),
                 k3 = ReadBE(key + 12);
  uint32_t sum = 0;
  for (int i = 0; i < kRounds; ++i) {
    sum += kDelta;
    y += ((z << 4) + k0) ^ (z + sum) ^ ((z >> 5) + k1);
    // Uses the y just updated, so deciphering has to undo z first.
    z += ((y << 4) + k2) ^ (y + sum) ^ ((y >> 5) + k3);
  }
  WriteBE(y, out);
  WriteBE(z, out + 4);
}

uint8_t RandomByte() { return static_cast<uint8_t>((std::rand() % 65534) & 0xFF); }

}  // namespace

int TelvoTea::GetEncryptSize(int len) {
  // Pads to a multiple of 8: length 5 gives fill 1 and 16 bytes, length 6 gives fill 0 and also
  // 16.
  const int fill = (kBlock - (len + 10) % kBlock) % kBlock;
  return len + 10 + fill;
}

void TelvoTea::Encrypt(const uint8_t* in, int len, uint8_t* out) const {
  uint8_t key[16] = {};
  std::memcpy(key, key_.data(), key_.size() < sizeof(key) ? key_.size() : sizeof(key));
  const int total = GetEncryptSize(len);
  const int fill = total - len - 10;
  uint8_t plain[kBlock] = {};
  uint8_t prev_cipher[kBlock] = {};  // C(i-1)
  uint8_t prev_mixed[kBlock] = {};   // X(i-1)
  int filled = 0;
  int written = 0;
  // Frame bytes are produced in order and enciphered block by block, so the
  // plain frame is never held whole.
  auto push = [&](uint8_t byte) {
    plain[filled++] = byte;
    if (filled < kBlock) return;
    uint8_t mixed[kBlock];
    for (int i = 0; i < kBlock; ++i) mixed[i] = plain[i] ^ prev_cipher[i];
    uint8_t enc[kBlock];
    TeaEncryptECB(mixed, key, enc);
    // Needs the previous block's mixed input, so prev_mixed is overwritten only afterwards.
    for (int i = 0; i < kBlock; ++i) out[written + i] = enc[i] ^ prev_mixed[i];
    std::memcpy(prev_cipher, out + written, kBlock);
    std::memcpy(prev_mixed, mixed, kBlock);
    written += kBlock;
    filled = 0;
  };
  // The low three bits carry the fill count, 0 to 7, so a reader can find where the data starts.
  push(static_cast<uint8_t>((RandomByte() & 0xF8) | fill));
  for (int i = 0; i < fill; ++i) push(RandomByte());
  push(RandomByte());
  push(RandomByte());
  for (int i = 0; i < len; ++i) push(in[i]);
  // These complete the last block, so no flush is needed: for length 5, 1+1+2+5+7 is 16.
  for (int i = 0; i < 7; ++i) push(0);
}

}  // namespace telvo
