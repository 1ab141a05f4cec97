/*
 * Implements the codec as thin exported functions over inline helpers that share one cursor, the
 * window's position. Encoders build a record from tags, varints and raw bytes; a nested record is
 * opened with begin, filled, and closed with end, innermost first. Decoders read a tag, then read
 * or skip the value its wire type calls for. A call that fails part-way does not rewind the
 * position, so bytes already written or consumed stay so.
 */
#include "base/pb/zv_pb.h"

#include <cstring>

namespace {

// Room check in 64 bits, so a length from the wire cannot wrap the sum and
// pass the check.
bool Fits(const zv_pb_buffer_t* buf, uint64_t length) {
  // The first test keeps the unsigned subtraction from wrapping. With capacity 10 and position 8,
  // a length of 2 passes and 3 fails.
  return buf->position <= buf->capacity && length <= buf->capacity - buf->position;
}

// Emits seven bits per byte, lowest first, with the top bit set on each byte but the last. For 300
// (0x12C) the first byte is 0xAC, then 300 >> 7 = 2 goes out as 0x02, so n is 2. Zero still takes
// one byte.
inline int VarintToBuf(uint8_t* out, uint64_t value) {
  int n = 0;
  while (value >= 0x80) {
    out[n++] = static_cast<uint8_t>(value | 0x80);
    value >>= 7;
  }
  out[n++] = static_cast<uint8_t>(value);
  return n;
}

// The encoders' writes, inline here: the public functions are exported
// from a shared library, where calls between them go through the PLT.
inline int PutBytes(zv_pb_buffer_t* buf, const void* src, uint32_t length) {
  if (!Fits(buf, length)) return 0;
  if (src != nullptr && length > 0) std::memcpy(buf->data + buf->position, src, length);
  buf->position += length;
  return 1;
}

inline int PutVarint(zv_pb_buffer_t* buf, uint64_t value) {
  // With ten bytes free any 64-bit value fits, so it is encoded straight into the window. Nearer
  // the end it goes through a scratch array, so its real length is known before the room check:
  // with one byte left, 5 is written and 300 fails with nothing written.
  if (Fits(buf, kZvPbMaxVarintBytes)) {
    buf->position += static_cast<uint32_t>(VarintToBuf(buf->data + buf->position, value));
    return 1;
  }
  uint8_t bytes[kZvPbMaxVarintBytes];
  return PutBytes(buf, bytes, static_cast<uint32_t>(VarintToBuf(bytes, value)));
}

inline int PutTag(zv_pb_buffer_t* buf, uint32_t field, uint32_t wire_type) {
  // Widened before the shift so the top bits of the field number are not lost. Field 1 with wire
  // type 2 gives 1 << 3 | 2 = 10.
  return PutVarint(buf, (static_cast<uint64_t>(field) << 3) | wire_type);
}

inline int GetBytes(zv_pb_buffer_t* buf, void* dst, uint32_t length) {
  if (!Fits(buf, length)) return 0;
  if (dst != nullptr && length > 0) std::memcpy(dst, buf->data + buf->position, length);
  buf->position += length;
  return 1;
}

// At most 10 bytes; 0 at the window's end or on an eleventh byte.
inline int GetVarint(zv_pb_buffer_t* buf, uint64_t* out) {
  uint64_t value = 0;
  unsigned shift = 0;
  for (;;) {
    if (shift > 63) return 0;  // an eleventh byte
    if (buf->position >= buf->capacity) return 0;
    const uint8_t byte = buf->data[buf->position++];
    // The tenth byte arrives at shift 63, where just its lowest bit still lands in the value.
    value |= static_cast<uint64_t>(byte & 0x7F) << shift;
    shift += 7;
    if (byte < 0x80) break;
  }
  *out = value;
  return 1;
}

inline int SkipVarint(zv_pb_buffer_t* buf) {
  // Sets no limit of ten bytes, unlike GetVarint: it stops at the first byte with a clear top bit
  // or at the window's end.
  for (;;) {
    if (buf->position >= buf->capacity) return 0;
    if (buf->data[buf->position++] < 0x80) return 1;
  }
}

// The low bits of a varint as T.
template <class T>
inline int GetVarintAs(zv_pb_buffer_t* buf, T* out) {
  uint64_t value = 0;
  if (!GetVarint(buf, &value)) return 0;
  *out = static_cast<T>(value);
  return 1;
}

}  // namespace

int zv_pb_encode_varint_to_buf(uint8_t* out, uint64_t value) { return VarintToBuf(out, value); }

int zv_pb_write(zv_pb_buffer_t* buf, const void* src, uint32_t length) {
  return PutBytes(buf, src, length);
}

int zv_pb_encode_varint_with_no_field(zv_pb_buffer_t* buf, uint64_t value) {
  return PutVarint(buf, value);
}

int zv_pb_encode_tag(zv_pb_buffer_t* buf, uint32_t field, uint32_t wire_type) {
  return PutTag(buf, field, wire_type);
}

int zv_pb_encode_varint(zv_pb_buffer_t* buf, uint32_t field, uint64_t value) {
  return PutTag(buf, field, ZV_PB_WT_VARINT) && PutVarint(buf, value);
}

int zv_pb_encode_string(zv_pb_buffer_t* buf, uint32_t field, const void* data, uint64_t length) {
  // The prefix and the copy both use this narrowed length, so they agree with each other.
  const auto len = static_cast<uint32_t>(length);
  if (!PutTag(buf, field, ZV_PB_WT_STRING) || !PutVarint(buf, len)) return 0;
  return PutBytes(buf, data, len);
}

int zv_pb_encode_submsg_begin(zv_pb_buffer_t* buf, uint32_t field, uint32_t* start) {
  // The zero takes exactly one byte, which is why end finds the placeholder at start - 1.
  if (!PutTag(buf, field, ZV_PB_WT_STRING) || !PutVarint(buf, 0)) return 0;
  *start = buf->position;
  return 1;
}

int zv_pb_encode_submsg_end(zv_pb_buffer_t* buf, uint32_t start) {
  if (start == 0 || start > buf->position || buf->position > buf->capacity) return 0;
  const uint32_t length = buf->position - start;
  uint8_t bytes[kZvPbMaxVarintBytes];
  const int k = VarintToBuf(bytes, length);
  // The placeholder already supplies one byte, so k - 1 more are needed. Testing before the move
  // leaves the nested bytes in place on failure.
  if (!Fits(buf, static_cast<uint64_t>(k) - 1)) return 0;
  if (k >= 2 && length > 0) {
    // The ranges overlap, hence memmove, and it must run before the length is written over the
    // first nested bytes. With 300 nested bytes k is 2: they move up by one and the length fills
    // start - 1 and start.
    std::memmove(buf->data + start + k - 1, buf->data + start, length);
  }
  // An enclosing record that is still open counts this growth in its own length, since it too
  // measures from its start to position.
  buf->position += static_cast<uint32_t>(k - 1);
  std::memcpy(buf->data + start - 1, bytes, static_cast<size_t>(k));
  return 1;
}

int zv_pb_read(zv_pb_buffer_t* buf, void* dst, uint32_t length) { return GetBytes(buf, dst, length); }

int zv_pb_decode_varint(zv_pb_buffer_t* buf, void* dst, int width) {
  uint64_t value = 0;
  if (!GetVarint(buf, &value)) return 0;
  switch (width) {
    case 1: *static_cast<uint8_t*>(dst) = static_cast<uint8_t>(value); return 1;
    case 4: *static_cast<uint32_t*>(dst) = static_cast<uint32_t>(value); return 1;
    case 8: *static_cast<uint64_t*>(dst) = value; return 1;
    default: return 0;
  }
}

int zv_pb_decode_uint8(zv_pb_buffer_t* buf, uint8_t* dst) { return GetVarintAs(buf, dst); }

int zv_pb_decode_uint32(zv_pb_buffer_t* buf, uint32_t* dst) { return GetVarintAs(buf, dst); }

int zv_pb_decode_uint64(zv_pb_buffer_t* buf, uint64_t* dst) { return GetVarintAs(buf, dst); }

int zv_pb_decode_tag(zv_pb_buffer_t* buf, uint32_t* field, uint32_t* wire_type, bool* end) {
  *field = 0;
  *wire_type = 0;
  *end = false;
  uint32_t tag = 0;
  // When bytes run out, GetVarint leaves the position at capacity, which the end test after this
  // block relies on.
  if (GetVarintAs(buf, &tag)) {
    if (tag == 0) {  // a zero byte where a tag belongs ends the message
      *end = true;
      return 0;
    }
    *field = tag >> 3;
    *wire_type = tag & 7;
    return 1;
  }
  // Cut off by the window's end: the message is complete. Otherwise broken.
  *end = buf->position >= buf->capacity;
  return 0;
}

int zv_pb_decode_string(zv_pb_buffer_t* buf, void* dst, uint32_t max, uint32_t* length) {
  uint32_t len = 0;
  if (!GetVarintAs(buf, &len)) return 0;
  // Above max, the length output stays untouched; past this test it is stored even if the bytes
  // then do not fit the window.
  if (len > max) return 0;
  *length = len;
  return GetBytes(buf, dst, len);
}

int zv_pb_decode_submsg(zv_pb_buffer_t* buf, zv_pb_buffer_t* sub) {
  uint32_t len = 0;
  if (!GetVarintAs(buf, &len)) return 0;
  // Checked against the parent, so the nested window cannot reach beyond it. Both windows share
  // the same memory but move separate cursors.
  if (!Fits(buf, len)) return 0;
  sub->data = buf->data + buf->position;
  sub->capacity = len;
  sub->position = 0;
  buf->position += len;
  return 1;
}

int zv_pb_skip_varint(zv_pb_buffer_t* buf) { return SkipVarint(buf); }

int zv_pb_skip_string(zv_pb_buffer_t* buf) {
  uint32_t len = 0;
  if (!GetVarintAs(buf, &len)) return 0;
  // A null destination still passes the room check, so a length running past the window fails
  // instead of moving the position out of range.
  return GetBytes(buf, nullptr, len);
}

int zv_pb_skip_field(zv_pb_buffer_t* buf, uint32_t wire_type) {
  switch (wire_type) {
    case ZV_PB_WT_VARINT: return SkipVarint(buf);
    case ZV_PB_WT_FIXED64: return GetBytes(buf, nullptr, 8);
    case ZV_PB_WT_STRING: {
      uint32_t len = 0;
      return GetVarintAs(buf, &len) && GetBytes(buf, nullptr, len);
    }
    case ZV_PB_WT_FIXED32: return GetBytes(buf, nullptr, 4);
    default: return 0;
  }
}
