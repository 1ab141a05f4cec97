/*
 * Recognises a datagram by its first and last byte and by the lengths written inside it, then
 * reports where the body lies. The outputs are written only after the checks have passed, so a
 * refused datagram leaves them as they were. A separate helper turns hexadecimal text into bytes
 * in place.
 */
#include "transport/packet_info.h"

#include "base/buffer/zvc_buffer.h"

namespace zvmorvik {
namespace {

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

void Fill(uint32_t* out, uint32_t value) {
  if (out != nullptr) *out = value;
}

// The two UDT framings differ only in their markers, minimum size and the
// offset of the extension length.
int ParseUDT(const uint8_t* data, size_t size, uint8_t last, size_t min_size, size_t ext_at,
             int kind, uint32_t* body_length, uint32_t* body_offset, uint64_t* tinyid,
             KivoStreamType* stream_type) {
  if (size < min_size || data[size - 1] != last) return kPacketUnknown;
  if (ZVCBuffer::bytes_to_uint16(data + 1) != size) return kPacketUnknown;
  const size_t ext = ZVCBuffer::bytes_to_uint16(data + ext_at);
  if (size <= ext + min_size) return kPacketUnknown;
  if (tinyid != nullptr) *tinyid = ZVCBuffer::bytes_to_uint64(data + 9);
  if (stream_type != nullptr) {
    *stream_type = static_cast<KivoStreamType>(data[ext + min_size - 3]);
  }
  // For a kPacketUDTv3 datagram of 100 bytes with extension length 10, the body starts at 47 and
  // has 52 bytes; the end marker is at 99.
  Fill(body_offset, static_cast<uint32_t>(ext + min_size - 1));
  Fill(body_length, static_cast<uint32_t>(size - min_size - ext));
  return kind;
}

}  // namespace

int ParsePacketInfo(const uint8_t* data, size_t size, uint32_t* body_length, uint32_t* body_offset,
                    uint64_t* tinyid, KivoStreamType* stream_type) {
  if (data == nullptr || size < 5) return kPacketUnknown;
  switch (data[0]) {
    case 0x7B: {
      if (size < 10 || data[size - 1] != 0x7D) return kPacketUnknown;
      const uint64_t head = ZVCBuffer::bytes_to_uint32(data + 1);
      const uint64_t body = ZVCBuffer::bytes_to_uint32(data + 5);
      // The lengths are added in 64 bits so that two large values cannot wrap round to the real
      // size. The 10 fixed bytes are two markers and two 4-byte lengths: head 20 and body 30 need
      // a size of 60 and put the body at 29.
      if (head + body + 10 != size) return kPacketUnknown;
      Fill(body_offset, static_cast<uint32_t>(head + 9));
      Fill(body_length, static_cast<uint32_t>(body));
      return kPacketSignaling;
    }
    case 0x07:
      return ParseUDT(data, size, 0x08, 38, 29, kPacketUDTv3, body_length, body_offset, tinyid,
                      stream_type);
    case 0x02:
      return ParseUDT(data, size, 0x03, 49, 40, kPacketUDTv2, body_length, body_offset, tinyid,
                      stream_type);
    default:
      return kPacketUnknown;
  }
}

int ParsePacketInfo(const ZVCopyOnWriteBuffer& packet, uint32_t* body_length, uint32_t* body_offset,
                    uint64_t* tinyid, KivoStreamType* stream_type) {
  return ParsePacketInfo(packet.cdata(), packet.size(), body_length, body_offset, tinyid,
                         stream_type);
}

void Base16Decode(uint8_t* bytes, size_t length) {
  if (bytes == nullptr) return;
  for (size_t i = 0; i < length / 2; ++i) {
    // Both digits are read before byte i is written, and 2i is never below i, so no unread digit
    // is overwritten. The last character of an odd length is ignored.
    bytes[i] = static_cast<uint8_t>(HexValue(bytes[2 * i]) * 16 + HexValue(bytes[2 * i + 1]));
  }
}

}  // namespace zvmorvik
