// The speed test's datagrams: building a probe (command 725) and reading the
// service's answers (726, 728, 730). Pure functions on caller-owned bytes;
// callable from any thread. All integers are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zvmorvik::speedtest {

inline constexpr uint16_t kCmdProbe = 725;
inline constexpr uint16_t kCmdEcho = 726;
inline constexpr uint16_t kCmdDown = 728;
inline constexpr uint16_t kCmdUpCount = 730;
// Bytes of a probe around its key and padding.
inline constexpr size_t kProbeOverhead = 57;
// The largest UDP payload over IPv4.
inline constexpr size_t kMaxDatagram = 65507;
// Keys the service sends may not exceed this.
inline constexpr size_t kMaxKeyLength = 1024;

// Builds the probe of number `probe` for access point `ap` into `out`
// (exactly `packet_len` bytes). False, with `out` untouched, when the key
// and the fixed fields do not fit in `packet_len` or it exceeds a datagram.
bool BuildProbe(uint32_t packet_len, uint32_t probe, uint64_t tiny_id, const std::string& key,
                uint32_t ap, uint32_t packet_num, std::vector<uint8_t>* out);

struct ServiceDatagram {
  uint32_t probe = 0;       // offset 3
  uint16_t command = 0;     // offset 7
  std::string key;          // at 44 + E, L bytes
  uint32_t ap = 0;          // access-point number
  uint16_t value = 0;
  uint32_t extra_wait_ms = 0;  // command 728 only
};

enum ParseResult : int {
  kParseOk = 0,
  kParseTooShort = -1,   // a field lies past the end of the datagram
  kParseKeyTooLong = -2, // key longer than kMaxKeyLength
};

// Reads one datagram of the service, checking that every field it reads
// lies inside `len` bytes.
ParseResult ParseServiceDatagram(const uint8_t* data, size_t len, ServiceDatagram* out);

}  // namespace zvmorvik::speedtest
