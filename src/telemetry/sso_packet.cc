/*
 * Builds enciphered report packets and takes replies apart. Packing lays out the inner part,
 * enciphers it and puts a clear header in front; unpacking checks the header, deciphers the rest
 * and reads the inner fields, in a layout that differs from the request's. The block functions
 * handle 8 bytes each, and the oi_symmetry pair chains them and adds the padding. The key setting
 * and the random generator are the shared state, each behind its own mutex. Packing and unpacking
 * each copy the key once, so a key change can't split a packet.
 */
#include "telemetry/sso_packet.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

namespace zvmorvik {
namespace {

constexpr uint32_t kDelta = 0x9E3779B9u;
constexpr int kRounds = 16;
// Built-in default of the cipher key setting; the report server is
// configured with the same value.
constexpr char kDefaultCipherKey[] = "KivoKeyPointRpt!";
// The array size includes the terminating NUL, hence 17 for 16 key characters.
static_assert(sizeof(kDefaultCipherKey) == 17, "the cipher key is 16 bytes");

struct KeySetting {
  std::mutex mutex;
  std::string key{kDefaultCipherKey, 16};
};

// Allocated once and never deleted, so threads still running at process exit can use the mutex and
// the key.
KeySetting& Key() {
  static KeySetting* setting = new KeySetting();
  return *setting;
}

// Random fill of the cipher's lead bytes: local to this file and seeded
// once, so nothing else in the process sees its state change.
uint8_t RandomByte() {
  static std::mutex mutex;
  static std::mt19937 generator{std::random_device{}()};
  // Drawing a number changes the generator's state, so concurrent callers must take turns.
  std::lock_guard<std::mutex> lock(mutex);
  return static_cast<uint8_t>(generator() & 0xFF);
}

uint32_t Load32(const uint8_t* p) {
  // Bytes 01 02 03 04 give 0x01020304. Widening to uint32_t first keeps a top byte of 0x80 or more
  // from being shifted into a signed int's sign bit.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void Store32(uint32_t v, uint8_t* p) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

void Xor8(const uint8_t* a, const uint8_t* b, uint8_t* out) {
  for (int i = 0; i < 8; ++i) out[i] = a[i] ^ b[i];
}

// The length counts its own four bytes: "abc" is written with length 7, an empty string with 4.
bool WriteString32(ZVCBuffer& out, const std::string& s) {
  return out.writeUint32(static_cast<uint32_t>(s.size() + 4)) &&
         out.writeBytes(s.data(), static_cast<uint32_t>(s.size()));
}

// A string behind a uint32 length that counts itself; false when it
// does not fit what is left.
bool ReadString32(ZVCBuffer& in, std::string* s) {
  if (in.size() < 4) return false;
  const uint32_t len = in.readUint32();
  // The test against 4 must come first, because len - 4 would wrap for a smaller value and the
  // size check would mean nothing.
  if (len < 4 || len - 4 > in.size()) return false;
  s->assign(reinterpret_cast<const char*>(in.getBuffer()), len - 4);
  in.next(len - 4);
  return true;
}

}  // namespace

void TeaEncryptECB(const uint8_t* in, const uint8_t* key, uint8_t* out) {
  // Both halves are loaded before anything is stored, which is what lets `in` and `out` be the
  // same block.
  uint32_t y = Load32(in), z = Load32(in + 4);
  const uint32_t k0 = Load32(key), k1 = Load32(key + 4), k2 = Load32(key + 8),
                 k3 = Load32(key + 12);
  uint32_t sum = 0;
  for (int r = 0; r < kRounds; ++r) {
    sum += kDelta;
    y += ((z << 4) + k0) ^ (z + sum) ^ ((z >> 5) + k1);
    z += ((y << 4) + k2) ^ (y + sum) ^ ((y >> 5) + k3);
  }
  Store32(y, out);
  Store32(z, out + 4);
}

void TeaDecryptECB(const uint8_t* in, const uint8_t* key, uint8_t* out) {
  uint32_t y = Load32(in), z = Load32(in + 4);
  const uint32_t k0 = Load32(key), k1 = Load32(key + 4), k2 = Load32(key + 8),
                 k3 = Load32(key + 12);
  // Starts from the sum that encryption ends with, 16 * kDelta modulo 2^32 = 0xE3779B90. Each
  // round then undoes z before y and lowers the sum last, the exact reverse of the encrypting
  // round.
  uint32_t sum = kDelta * static_cast<uint32_t>(kRounds);
  for (int r = 0; r < kRounds; ++r) {
    z -= ((y << 4) + k2) ^ (y + sum) ^ ((y >> 5) + k3);
    y -= ((z << 4) + k0) ^ (z + sum) ^ ((z >> 5) + k1);
    sum -= kDelta;
  }
  Store32(y, out);
  Store32(z, out + 4);
}

void oi_symmetry_encrypt2(const uint8_t* in, uint32_t inLen, const uint8_t* key, uint8_t* out,
                          uint32_t* outLen) {
  // The refusal is silent; a caller notices it only because *outLen still holds the capacity.
  if (outLen == nullptr || *outLen < inLen + 17u) return;
  // Fills the stream to whole blocks: 5 input bytes give 15 % 8 = 7, pad 1, total 16. With 6 bytes
  // the sum is already 16, and the outer % 8 turns 8 into 0.
  const uint32_t pad = (8 - (inLen + 10) % 8) % 8;
  const uint32_t total = inLen + 10 + pad;
  uint8_t prevPlain[8] = {};   // X(i-1)
  uint8_t prevCipher[8] = {};  // C(i-1)
  uint8_t block[8];
  uint32_t filled = 0;
  uint32_t written = 0;
  // Streams the plain bytes through the chain one block at a time.
  auto push = [&](uint8_t byte) {
    block[filled++] = byte;
    if (filled < 8) return;
    uint8_t x[8];
    uint8_t t[8];
    // The block is mixed with the previous ciphertext before the cipher and with the previous x
    // after it. prevPlain therefore keeps x, not the raw block, and may be replaced only after the
    // output is formed. Both start as zero, so the first block is plain TEA.
    Xor8(block, prevCipher, x);
    TeaEncryptECB(x, key, t);
    Xor8(t, prevPlain, out + written);
    std::memcpy(prevCipher, out + written, 8);
    std::memcpy(prevPlain, x, 8);
    written += 8;
    filled = 0;
  };
  // The low three bits carry the pad count for the decipherer; the upper five are random.
  push(static_cast<uint8_t>((RandomByte() & 0xF8) | pad));
  for (uint32_t i = 0; i < pad + 2; ++i) push(RandomByte());
  for (uint32_t i = 0; i < inLen; ++i) push(in[i]);
  // 1 + (pad + 2) + inLen + 7 equals total, so the last zero completes the last block and nothing
  // stays in `block`.
  for (int i = 0; i < 7; ++i) push(0);
  *outLen = total;
}

bool oi_symmetry_decrypt2(const uint8_t* in, uint32_t inLen, const uint8_t* key, uint8_t* out,
                          uint32_t* outLen) {
  if (outLen == nullptr || inLen < 16 || inLen % 8 != 0) return false;
  uint8_t x[8];
  // The first block has no chaining input, so it can be deciphered alone to learn the pad count
  // before the output size is checked.
  TeaDecryptECB(in, key, x);
  const uint32_t pad = x[0] & 0x07;
  // Signed arithmetic lets a bad pad show as negative: 16 bytes with pad 7 give -1 and are
  // refused.
  const int64_t n = static_cast<int64_t>(inLen) - pad - 10;
  if (n < 0 || n > static_cast<int64_t>(*outLen)) return false;
  uint8_t prevPlain[8] = {};
  uint8_t prevCipher[8] = {};
  uint32_t pos = 0;  // stream byte index
  const uint32_t skip = 1 + pad + 2;
  const uint32_t end = skip + static_cast<uint32_t>(n);
  for (uint32_t offset = 0; offset < inLen; offset += 8) {
    uint8_t c[8];
    Xor8(in + offset, prevPlain, c);
    TeaDecryptECB(c, key, x);
    uint8_t m[8];
    Xor8(x, prevCipher, m);
    std::memcpy(prevPlain, x, 8);
    std::memcpy(prevCipher, in + offset, 8);
    for (int i = 0; i < 8; ++i, ++pos) {
      if (pos < skip) continue;
      if (pos < end) {
        // Plain bytes are stored before the zero tail is checked, so on false `out` may be partly
        // filled while *outLen is unchanged. For 16 bytes with pad 1, skip is 4 and end is 9,
        // leaving positions 9 to 15 for the seven zeros.
        out[pos - skip] = m[i];
      } else if (m[i] != 0) {
        return false;
      }
    }
  }
  *outLen = static_cast<uint32_t>(n);
  return true;
}

int32_t CSZVCSSOPacket::packetSSOPacket(const SSOPacket& in, ZVCBuffer& out) {
  const uint32_t strings = static_cast<uint32_t>(in.str1.size() + in.str2.size() + in.str3.size() +
                                                 in.str4.size() + in.str5.size() + in.str6.size());
  ZVCBuffer inner(50 + strings + 4 + in.body_len);
  // 50 is the fixed part: three integers (12), the id block (16), five string lengths (20) and the
  // 16-bit length (2). The body has its own length and isn't counted here.
  inner.writeUint32(50 + strings);
  inner.writeUint32(in.uint32_seq);
  inner.writeUint32(in.uint32_app_id);
  inner.writeBytes(in.id_block, sizeof(in.id_block));
  WriteString32(inner, in.str1);
  WriteString32(inner, in.str2);
  WriteString32(inner, in.str3);
  WriteString32(inner, in.str4);
  WriteString32(inner, in.str5);
  // This length includes its own two bytes, so str6 may hold at most 65533 bytes.
  inner.writeUint16(static_cast<uint16_t>(in.str6.size() + 2));
  inner.writeBytes(in.str6.data(), static_cast<uint32_t>(in.str6.size()));
  inner.writeUint32(in.body_len + 4);
  inner.writeBytes(in.body, in.body_len);

  uint32_t cipherLen = inner.size() + 50;
  std::vector<uint8_t> cipher(cipherLen);
  const std::string key = cipherKey();
  oi_symmetry_encrypt2(inner.getBuffer(), inner.size(), reinterpret_cast<const uint8_t*>(key.data()),
                       cipher.data(), &cipherLen);
  // Success adds 10 to 17 bytes. A refusal leaves the initial capacity of size + 50, which falls
  // outside that range.
  if (cipherLen > inner.size() + 17 || cipherLen < inner.size() + 10) {
    printf("oi_symmetry_encrypt2 failed! outLen [%d]\n", static_cast<int>(cipherLen));
    return -1;
  }
  const uint32_t outerStrings = static_cast<uint32_t>(in.str_outer1.size() + in.str_outer2.size());
  // 18 covers this total itself, the second integer, two single bytes and two string lengths.
  out.writeUint32(18 + outerStrings + cipherLen);
  out.writeUint32(in.uint32_outer);
  out.writeUint8(in.uint8_outer1);
  WriteString32(out, in.str_outer1);
  out.writeUint8(in.uint8_outer2);
  WriteString32(out, in.str_outer2);
  out.writeBytes(cipher.data(), cipherLen);
  return 0;
}

int32_t CSZVCSSOPacket::unPacketSSOPacket(ZVCBuffer& in, SSOUnPacket& out, ZVCBuffer& body) {
  const uint32_t size = in.size();
  if (size < 14) return -1;
  out.uint32_total = in.readUint32();
  if (out.uint32_total != size) return -1;
  out.uint32_outer = in.readUint32();
  out.uint8_outer1 = in.readUint8();
  out.uint8_outer2 = in.readUint8();
  const uint32_t fieldLen = in.readUint32();
  // The field length counts itself and follows 10 fixed bytes, so it can be at most size - 10.
  // This also keeps cipherLen below from wrapping.
  if (fieldLen < 4 || fieldLen > size - 10) return -1;
  out.str_outer.assign(reinterpret_cast<const char*>(in.getBuffer()), fieldLen - 4);
  in.next(fieldLen - 4);
  const uint32_t cipherLen = size - fieldLen - 10;
  std::vector<uint8_t> plain(cipherLen);
  uint32_t plainLen = cipherLen;
  const std::string key = cipherKey();
  if (!oi_symmetry_decrypt2(in.getBuffer(), cipherLen, reinterpret_cast<const uint8_t*>(key.data()),
                            plain.data(), &plainLen)) {
    printf("oi_symmetry_decrypt2 failed! ret [%d] outLen[%d]\n", -1, static_cast<int>(plainLen));
    return -1;
  }
  in.next(cipherLen);
  ZVCBuffer inner;
  inner.initReader(plain.data(), plainLen);
  if (inner.size() < 12) return -1;
  for (uint32_t& v : out.inner_head) v = inner.readUint32();
  if (!ReadString32(inner, &out.str1) || !ReadString32(inner, &out.str2) ||
      !ReadString32(inner, &out.str3) || inner.size() < 4) {
    return -1;
  }
  out.uint32_inner = inner.readUint32();
  std::string bytes;
  if (!ReadString32(inner, &bytes)) return -1;
  // The body is assigned only after every inner field has been read, so a -1 leaves the caller's
  // buffer untouched, though `out` may be partly filled.
  body.assign(bytes.data(), static_cast<uint32_t>(bytes.size()));
  return 0;
}

bool CSZVCSSOPacket::setCipherKey(const std::string& key16) {
  if (key16.size() != 16) return false;
  // Applies to packets that fetch the key afterwards, so a reply read after a change is deciphered
  // with the new key.
  std::lock_guard<std::mutex> lock(Key().mutex);
  Key().key = key16;
  return true;
}

std::string CSZVCSSOPacket::cipherKey() {
  std::lock_guard<std::mutex> lock(Key().mutex);
  return Key().key;
}

}  // namespace zvmorvik
