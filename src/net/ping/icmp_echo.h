// ICMP echo messages of the ping tool: building a request and reading a
// reply. Pure functions on caller-owned bytes; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zvmorvik::icmp {

inline constexpr uint8_t kEchoRequest = 8;
inline constexpr uint8_t kEchoReply = 0;
inline constexpr uint32_t kMinPayload = 16;
inline constexpr uint32_t kMaxPayload = 65536;
inline constexpr uint8_t kFillByte = 0x58;
// An echo message up to and including its request time: 8 header bytes, the
// identifier copy (2) and the time (8).
inline constexpr size_t kEchoMinLength = 18;
inline constexpr size_t kIpv4HeaderLength = 20;

// RFC 1071 Internet checksum of `len` bytes.
uint16_t InternetChecksum(const uint8_t* data, size_t len);

// Writes an echo request of payload size S = clamp(payload, 16, 65536), that
// is S + 8 bytes: type 8, code 0, checksum, identifier, sequence, the
// identifier again, the request time in ms (8 bytes) and 0x58 fill, all
// big-endian. Returns the length, or 0 when `capacity` is too small.
size_t BuildEchoRequest(uint8_t* buf, size_t capacity, uint16_t id, uint16_t seq, uint64_t time_ms,
                        uint32_t payload);

struct EchoReply {
  uint16_t id = 0;       // header identifier (a datagram socket's own on Linux)
  uint16_t seq = 0;
  uint16_t id_copy = 0;  // identifier repeated in the payload
  uint64_t time_ms = 0;  // request time echoed back
};

enum ParseResult : int {
  kParseOk = 0,
  kParseTooShort = -1,      // shorter than the header (if any) + 18 bytes
  kParseNotEchoReply = -2,  // another ICMP type
  kParseBadIpHeader = -3,   // not IPv4, or a header length outside 20..len
};

// Reads an echo reply. With `has_ip_header` the datagram starts with an
// IPv4 header whose length comes from its IHL field (raw sockets); without it
// the ICMP message starts at byte 0 (datagram ICMP sockets on Linux).
// `header_length` (optional) receives the IPv4 header length used.
ParseResult ParseEchoReply(const uint8_t* data, size_t len, bool has_ip_header, EchoReply* reply,
                           size_t* header_length);

}  // namespace zvmorvik::icmp
