// Reading received UDT packets (versions 2 and 3): the fixed head, the TLV
// area (version 3), the control head and the body. Pure functions over a
// caller's bytes: they never read outside the packet, never allocate and
// may run on any thread. Failures are reported as codes; the caller logs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zvmorvik {

// Packet types of received UDT packets.
enum : uint16_t {
  kUdtRecvTypeRaw = 1010,
  kUdtRecvTypeFec = 1012,
  kUdtRecvTypeResent = 1014,
  kUdtRecvTypeRawV2A = 420,
  kUdtRecvTypeResentV2A = 424,
  kUdtRecvTypeRawV2B = 500,
  kUdtRecvTypeResentV2B = 504,
};

// What a packet type means on the receive side.
enum class UdtPacketKind { kOther = 0, kRaw = 1, kFec = 2, kResent = 3 };
UdtPacketKind ClassifyUdtPacketType(uint16_t type);

enum class UdtParseError {
  kOk = 0,
  kNullBuffer,         // "invalid udt pkg, null buffer!!!"
  kBeforeStxEtx,       // one byte
  kBadStxEtx,          // wrong start/end bytes
  kShortHeadV3,        // v3 under 32 bytes
  kShortTlvV3,         // the TLV area runs past the buffer
  kShortHeadV2,        // v2 under 43 bytes
  kShortForSize,       // shorter than the size field says
  kShortControlHead,   // 5 bytes or fewer from the control head to the end marker
  kNoBody,             // no body byte after the control head
};

enum class TlvWalkError { kOk = 0, kShortArea, kEntryOverrun };

struct UdtParsedPacket {
  int version = 0;  // 2 or 3
  uint16_t size = 0;  // the size field
  uint32_t sender_seq = 0;
  uint16_t packet_type = 0;
  uint32_t packet_seq = 0;
  uint16_t tlv_length = 0;
  const uint8_t* tlv = nullptr;  // version 3 only (nullptr for version 2)
  uint32_t timestamp = 0;
  uint8_t stream_type = 0;
  uint8_t frame_type = 0;
  const uint8_t* control_head = nullptr;
  const uint8_t* body = nullptr;
  size_t body_length = 0;
};

// Parses the heads of `size` bytes at `data`. On kOk every field is set; on
// kShortForSize `out->size` holds the size field.
UdtParseError ParseUdtPacket(const uint8_t* data, size_t size, UdtParsedPacket* out);

// Details of a failed TLV walk, for its log line.
struct TlvWalkFailure {
  size_t area_length = 0;
  size_t read_size = 0;   // bytes consumed before the failing entry
  size_t value_length = 0;
};

// Walks type-length-value entries (big-endian 16-bit type and length). An
// empty area succeeds; an area under 4 bytes fails with kShortArea; an entry
// running past the area fails with kEntryOverrun. `visit(type, value,
// length)` returning false ends the walk with success.
template <typename Visitor>
TlvWalkError ParseTlv(const uint8_t* data, size_t length, Visitor&& visit, TlvWalkFailure* failure) {
  if (length == 0) return TlvWalkError::kOk;
  if (length < 4) {
    if (failure) *failure = {length, 0, 0};
    return TlvWalkError::kShortArea;
  }
  size_t at = 0;
  while (at + 4 <= length) {
    const uint16_t type = static_cast<uint16_t>((data[at] << 8) | data[at + 1]);
    const size_t value_length = static_cast<size_t>((data[at + 2] << 8) | data[at + 3]);
    if (at + 4 + value_length > length) {
      if (failure) *failure = {length, at, value_length};
      return TlvWalkError::kEntryOverrun;
    }
    if (!visit(type, data + at + 4, value_length)) return TlvWalkError::kOk;
    at += 4 + value_length;
  }
  if (at != length) {
    // Fewer than 4 bytes left: a head that cannot be whole.
    if (failure) *failure = {length, at, 0};
    return TlvWalkError::kEntryOverrun;
  }
  return TlvWalkError::kOk;
}

}  // namespace zvmorvik
