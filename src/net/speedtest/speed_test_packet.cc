/*
 * Turns a probe into bytes and an answer back into fields, moving integers byte by byte so that
 * host byte order and alignment don't matter. Both directions check sizes first and touch the
 * caller's output only once nothing can fail any more. The key has no fixed length, so the fields
 * behind it sit at offsets that shift with it.
 */
#include "net/speedtest/speed_test_packet.h"

#include <cstring>

namespace zvmorvik::speedtest {
namespace {

void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t Get32(const uint8_t* p) {
  // Widened before the shift: a byte of 0x80 or more moved up 24 bits would overflow a signed int.
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

}  // namespace

bool BuildProbe(uint32_t packet_len, uint32_t probe, uint64_t tiny_id, const std::string& key,
                uint32_t ap, uint32_t packet_num, std::vector<uint8_t>* out) {
  const size_t l = key.size();
  if (out == nullptr || packet_len > kMaxDatagram || l > 0xFFFF ||
      static_cast<size_t>(packet_len) < kProbeOverhead + l) {
    return false;
  }
  // Cannot wrap after the check above. A 10-byte key in a packet_len of 100 leaves 33: bytes 66 to
  // 98, then the end mark at 99.
  const uint32_t padding = packet_len - static_cast<uint32_t>(kProbeOverhead + l);
  out->assign(packet_len, 0);
  uint8_t* d = out->data();
  d[0] = 0x02;
  Put16(d + 1, packet_len);
  Put32(d + 3, probe);
  Put16(d + 7, kCmdProbe);
  for (int i = 0; i < 8; ++i) d[9 + i] = static_cast<uint8_t>(tiny_id >> (56 - 8 * i));
  // 17..39: a zero word and 19 zero bytes; 40: extension length 0.
  Put16(d + 42, static_cast<uint32_t>(l));
  if (l > 0) memcpy(d + 44, key.data(), l);
  Put32(d + 44 + l, ap);
  Put16(d + 48 + l, packet_num);
  Put16(d + 50 + l, 0);
  Put32(d + 52 + l, padding);
  d[packet_len - 1] = 0x03;
  return true;
}

ParseResult ParseServiceDatagram(const uint8_t* data, size_t len, ServiceDatagram* out) {
  // Sizes are checked in steps, as e gives the place of l, and l that of the rest. With both 0 the
  // least size is 50 bytes, or 54 for command 728.
  if (len < 42) return kParseTooShort;
  const size_t e = Get16(data + 40);
  if (len < 44 + e) return kParseTooShort;
  const size_t l = Get16(data + 42 + e);
  if (l > kMaxKeyLength) return kParseKeyTooLong;
  // Key, access-point number and value.
  if (len < 44 + e + l + 6) return kParseTooShort;
  const uint16_t command = Get16(data + 7);
  if (command == kCmdDown && len < 44 + e + l + 10) return kParseTooShort;
  if (out != nullptr) {
    out->probe = Get32(data + 3);
    out->command = command;
    out->key.assign(reinterpret_cast<const char*>(data + 44 + e), l);
    out->ap = Get32(data + 44 + e + l);
    out->value = Get16(data + 48 + e + l);
    out->extra_wait_ms = command == kCmdDown ? Get32(data + 50 + e + l) : 0;
  }
  return kParseOk;
}

}  // namespace zvmorvik::speedtest
