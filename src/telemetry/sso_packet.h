// The report packet of the key-point report: a short clear header and an
// inner part enciphered with TEA (16 rounds) in the chained mode below, all
// integers big-endian. Stateless apart from the process-wide cipher key
// setting (read and written under its own lock); any thread may call.
#pragma once

#include <cstdint>
#include <string>

#include "base/buffer/zvc_buffer.h"

namespace zvmorvik {

// One 8-byte block with a 16-byte key (`in` and `out` may be the same).
void TeaEncryptECB(const uint8_t* in, const uint8_t* key, uint8_t* out);
void TeaDecryptECB(const uint8_t* in, const uint8_t* key, uint8_t* out);

// Chained-mode encipherment of `inLen` bytes. On entry *outLen holds the
// capacity of `out`; when it is below inLen + 17 nothing is written and
// *outLen stays. Otherwise *outLen becomes the ciphertext length, inLen + 10
// + pad rounded up to a multiple of 8. The pad bytes come from a generator
// local to this file, seeded once.
void oi_symmetry_encrypt2(const uint8_t* in, uint32_t inLen, const uint8_t* key, uint8_t* out,
                          uint32_t* outLen);
// Reverse of the above. False for a length under 16 or not a multiple of 8,
// a plain length above the capacity *outLen, or non-zero trailing bytes.
bool oi_symmetry_decrypt2(const uint8_t* in, uint32_t inLen, const uint8_t* key, uint8_t* out,
                          uint32_t* outLen);

// Packer input, in packing order.
struct SSOPacket {
  uint32_t uint32_outer = 2000;
  uint8_t uint8_outer1 = 2;
  std::string str_outer1;  // empty in every report
  uint8_t uint8_outer2 = 30;
  std::string str_outer2;  // empty in every report
  uint32_t uint32_seq = 0;
  uint32_t uint32_app_id = 0;
  uint8_t id_block[16] = {};
  std::string str1, str2, str3, str4, str5;
  std::string str6;  // 16-bit length
  const uint8_t* body = nullptr;
  uint32_t body_len = 0;
};

// What a reply's reader takes out (the body goes to the caller's buffer).
struct SSOUnPacket {
  uint32_t uint32_total = 0;
  uint32_t uint32_outer = 0;
  uint8_t uint8_outer1 = 0;
  uint8_t uint8_outer2 = 0;
  std::string str_outer;
  uint32_t inner_head[3] = {};
  std::string str1, str2, str3;
  uint32_t uint32_inner = 0;
};

// Service command of every key-point report.
inline constexpr char kSSOReportCommand[] = "AVQualityReportSvc.C2S";

class CSZVCSSOPacket {
 public:
  CSZVCSSOPacket() = default;
  ~CSZVCSSOPacket() = default;

  // 0, or -1 when enciphering failed (nothing written to `out`).
  int32_t packetSSOPacket(const SSOPacket& in, ZVCBuffer& out);
  // 0, or -1 for a buffer under 14 bytes, a total length that is not the
  // buffer's size, a field length too large, or a failed deciphering.
  int32_t unPacketSSOPacket(ZVCBuffer& in, SSOUnPacket& out, ZVCBuffer& body);

  // The cipher key shared with the report server: a setting whose default
  // is built in. Exactly 16 bytes; other lengths are refused (false).
  static bool setCipherKey(const std::string& key16);
  static std::string cipherKey();
};

}  // namespace zvmorvik
