/*
 * Turns a received packet into an UdtParsedPacket by fixed offsets, choosing version 3 or 2 by the
 * start and end bytes. Lengths are checked before the reads that depend on them, then both
 * versions share the checks on control head and body. The pointers in the result lead into the
 * caller's bytes and are good only as long as those are. After a failure the result may be partly
 * filled.
 */
#include "transport/udt_packet_parser.h"

#include <cstring>

namespace zvmorvik {
namespace {

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t U32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Both minimums are the fixed head plus the end marker: 31 + 1 and 42 + 1.
constexpr size_t kV3MinSize = 32;
constexpr size_t kV2MinSize = 43;
constexpr size_t kControlHeadSize = 6;

}  // namespace

UdtPacketKind ClassifyUdtPacketType(uint16_t type) {
  switch (type) {
    case kUdtRecvTypeRaw:
    case kUdtRecvTypeRawV2A:
    case kUdtRecvTypeRawV2B:
      return UdtPacketKind::kRaw;
    case kUdtRecvTypeResent:
    case kUdtRecvTypeResentV2A:
    case kUdtRecvTypeResentV2B:
      return UdtPacketKind::kResent;
    case kUdtRecvTypeFec:
      return UdtPacketKind::kFec;
    default:
      return UdtPacketKind::kOther;
  }
}

UdtParseError ParseUdtPacket(const uint8_t* data, size_t size, UdtParsedPacket* out) {
  if (data == nullptr || size == 0) return UdtParseError::kNullBuffer;
  if (size == 1) return UdtParseError::kBeforeStxEtx;
  const uint8_t stx = data[0];
  const uint8_t etx = data[size - 1];
  size_t control_at = 0;
  if (stx == 0x07 && etx == 0x08) {
    if (size < kV3MinSize) return UdtParseError::kShortHeadV3;
    out->version = 3;
    out->size = U16(data + 1);
    out->sender_seq = U32(data + 3);
    out->packet_type = U16(data + 7);
    out->packet_seq = U32(data + 25);
    out->tlv_length = U16(data + 29);
    // Widened to size_t before adding; a TLV length of 6 needs at least 38 bytes.
    if (size_t{out->tlv_length} + 32 > size) return UdtParseError::kShortTlvV3;
    out->tlv = data + 31;
    control_at = size_t{out->tlv_length} + 31;
  } else if (stx == 0x02 && etx == 0x03) {
    if (size < kV2MinSize) return UdtParseError::kShortHeadV2;
    out->version = 2;
    out->size = U16(data + 1);
    out->sender_seq = U32(data + 3);
    out->packet_type = U16(data + 7);
    out->packet_seq = U32(data + 36);
    out->tlv_length = U16(data + 40);
    out->tlv = nullptr;
    // The version 2 length is not checked here; the control_at >= end test below catches one that
    // runs too far.
    control_at = size_t{out->tlv_length} + 42;
  } else {
    return UdtParseError::kBadStxEtx;
  }
  // The size field is unsigned: a value of 32768 or more must fit too.
  if (size < out->size) return UdtParseError::kShortForSize;
  // Taken from the bytes given, not from the size field, which may be smaller.
  const size_t end = size - 1;  // the end marker
  // The first test keeps the unsigned subtraction from wrapping. A distance of 5 is a short
  // control head, 6 leaves no body, and 7 gives a body of 1 byte.
  if (control_at >= end || end - control_at <= kControlHeadSize - 1) return UdtParseError::kShortControlHead;
  if (end - control_at < kControlHeadSize + 1) return UdtParseError::kNoBody;
  const uint8_t* head = data + control_at;
  if (out->version == 3) {
    out->timestamp = U32(head);
  } else {
    // Version 2 timestamps are read in host byte order, unlike the big-endian ones of version 3.
    std::memcpy(&out->timestamp, head, sizeof(out->timestamp));
  }
  out->stream_type = head[4];
  out->frame_type = head[5];
  out->control_head = head;
  out->body = head + kControlHeadSize;
  out->body_length = end - control_at - kControlHeadSize;
  return UdtParseError::kOk;
}

}  // namespace zvmorvik
