/*
 * Lays out ICMP echo requests in a caller's buffer and takes replies apart at the same offsets.
 * Builder and parser must agree on the payload: identifier copy at byte 8, time at byte 10,
 * counted from the ICMP header. A change to one needs the same change in the other.
 */
#include "net/ping/icmp_echo.h"

#include <algorithm>
#include <cstring>

namespace zvmorvik::icmp {
namespace {

void PutBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

uint16_t GetBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

uint16_t InternetChecksum(const uint8_t* data, size_t len) {
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < len; i += 2) sum += static_cast<uint32_t>((data[i] << 8) | data[i + 1]);
  // An odd last byte counts as the high half of a word padded with zero: 0x12 adds 0x1200.
  if (i < len) sum += static_cast<uint32_t>(data[i] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

size_t BuildEchoRequest(uint8_t* buf, size_t capacity, uint16_t id, uint16_t seq, uint64_t time_ms,
                        uint32_t payload) {
  const uint32_t size = std::clamp(payload, kMinPayload, kMaxPayload);
  const size_t length = static_cast<size_t>(size) + 8;
  if (buf == nullptr || capacity < length) return 0;
  buf[0] = kEchoRequest;
  buf[1] = 0;
  // The checksum covers its own field, so the field must be zero until the sum is patched in
  // below.
  PutBe16(buf + 2, 0);
  PutBe16(buf + 4, id);
  PutBe16(buf + 6, seq);
  PutBe16(buf + 8, id);
  for (int i = 0; i < 8; ++i) buf[10 + i] = static_cast<uint8_t>(time_ms >> (56 - 8 * i));
  memset(buf + kEchoMinLength, kFillByte, length - kEchoMinLength);
  PutBe16(buf + 2, InternetChecksum(buf, length));
  return length;
}

ParseResult ParseEchoReply(const uint8_t* data, size_t len, bool has_ip_header, EchoReply* reply,
                           size_t* header_length) {
  size_t header = 0;
  if (has_ip_header) {
    if (len < kIpv4HeaderLength + kEchoMinLength) return kParseTooShort;
    if ((data[0] >> 4) != 4) return kParseBadIpHeader;
    // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
    header = static_cast<size_t>(data[0] & 0x0F) * 4;
    if (header < kIpv4HeaderLength || header > len) return kParseBadIpHeader;
  }
  // Set before the next length check, so the caller has it even with kParseTooShort; the earlier
  // returns leave it untouched.
  if (header_length != nullptr) *header_length = header;
  if (len < header + kEchoMinLength) return kParseTooShort;
  const uint8_t* m = data + header;
  if (m[0] != kEchoReply) return kParseNotEchoReply;
  if (reply != nullptr) {
    reply->id = GetBe16(m + 4);
    reply->seq = GetBe16(m + 6);
    reply->id_copy = GetBe16(m + 8);
    uint64_t t = 0;
    for (int i = 0; i < 8; ++i) t = (t << 8) | m[10 + i];
    reply->time_ms = t;
  }
  return kParseOk;
}

}  // namespace zvmorvik::icmp
