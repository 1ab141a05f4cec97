#include "base/pb/zv_pb.h"

#include <cstring>

namespace {

// Room check in 64 bits, so a length from the wire cannot wrap the sum and
// pass the check.
bool Fits(const zv_pb_buffer_t* buf, uint64_t length) {
  return buf->position <= buf->capacity && length <= buf->capacity - buf->position;
}

}  // namespace

int zv_pb_encode_varint_to_buf(uint8_t* out, uint64_t value) {
  if (value == 0) {
    out[0] = 0;
    return 1;
  }
  int n = 0;
  while (value != 0) {
    out[n++] = static_cast<uint8_t>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out[n - 1] &= 0x7F;
  return n;
}

int zv_pb_write(zv_pb_buffer_t* buf, const void* src, uint32_t length) {
  if (!Fits(buf, length)) return 0;
  if (src != nullptr && length > 0) std::memcpy(buf->data + buf->position, src, length);
  buf->position += length;
  return 1;
}

int zv_pb_encode_varint_with_no_field(zv_pb_buffer_t* buf, uint64_t value) {
  uint8_t bytes[kZvPbMaxVarintBytes];
  const int n = zv_pb_encode_varint_to_buf(bytes, value);
  return zv_pb_write(buf, bytes, static_cast<uint32_t>(n));
}

int zv_pb_encode_tag(zv_pb_buffer_t* buf, uint32_t field, uint32_t wire_type) {
  return zv_pb_encode_varint_with_no_field(buf, (static_cast<uint64_t>(field) << 3) | wire_type);
}

int zv_pb_encode_varint(zv_pb_buffer_t* buf, uint32_t field, uint64_t value) {
  return zv_pb_encode_tag(buf, field, ZV_PB_WT_VARINT) &&
         zv_pb_encode_varint_with_no_field(buf, value);
}

int zv_pb_encode_string(zv_pb_buffer_t* buf, uint32_t field, const void* data, uint64_t length) {
  const auto len = static_cast<uint32_t>(length);
  if (!zv_pb_encode_tag(buf, field, ZV_PB_WT_STRING) ||
      !zv_pb_encode_varint_with_no_field(buf, len)) {
    return 0;
  }
  return zv_pb_write(buf, data, len);
}

int zv_pb_encode_submsg_begin(zv_pb_buffer_t* buf, uint32_t field, uint32_t* start) {
  if (!zv_pb_encode_tag(buf, field, ZV_PB_WT_STRING) ||
      !zv_pb_encode_varint_with_no_field(buf, 0)) {
    return 0;
  }
  *start = buf->position;
  return 1;
}

int zv_pb_encode_submsg_end(zv_pb_buffer_t* buf, uint32_t start) {
  if (start == 0 || start > buf->position || buf->position > buf->capacity) return 0;
  const uint32_t length = buf->position - start;
  uint8_t bytes[kZvPbMaxVarintBytes];
  const int k = zv_pb_encode_varint_to_buf(bytes, length);
  if (!Fits(buf, static_cast<uint64_t>(k) - 1)) return 0;
  if (k >= 2 && length > 0) {
    std::memmove(buf->data + start + k - 1, buf->data + start, length);
  }
  buf->position += static_cast<uint32_t>(k - 1);
  std::memcpy(buf->data + start - 1, bytes, static_cast<size_t>(k));
  return 1;
}

int zv_pb_read(zv_pb_buffer_t* buf, void* dst, uint32_t length) {
  if (!Fits(buf, length)) return 0;
  if (dst != nullptr && length > 0) std::memcpy(dst, buf->data + buf->position, length);
  buf->position += length;
  return 1;
}

int zv_pb_decode_varint(zv_pb_buffer_t* buf, void* dst, int width) {
  uint64_t value = 0;
  unsigned shift = 0;
  for (;;) {
    if (shift > 63) return 0;  // an eleventh byte
    if (buf->position >= buf->capacity) return 0;
    const uint8_t byte = buf->data[buf->position++];
    value |= static_cast<uint64_t>(byte & 0x7F) << shift;
    shift += 7;
    if (byte < 0x80) break;
  }
  switch (width) {
    case 1: *static_cast<uint8_t*>(dst) = static_cast<uint8_t>(value); return 1;
    case 4: *static_cast<uint32_t*>(dst) = static_cast<uint32_t>(value); return 1;
    case 8: *static_cast<uint64_t*>(dst) = value; return 1;
    default: return 0;
  }
}

int zv_pb_decode_uint8(zv_pb_buffer_t* buf, uint8_t* dst) { return zv_pb_decode_varint(buf, dst, 1); }

int zv_pb_decode_uint32(zv_pb_buffer_t* buf, uint32_t* dst) {
  return zv_pb_decode_varint(buf, dst, 4);
}

int zv_pb_decode_uint64(zv_pb_buffer_t* buf, uint64_t* dst) {
  return zv_pb_decode_varint(buf, dst, 8);
}

int zv_pb_decode_tag(zv_pb_buffer_t* buf, uint32_t* field, uint32_t* wire_type, bool* end) {
  *field = 0;
  *wire_type = 0;
  *end = false;
  uint32_t tag = 0;
  if (zv_pb_decode_uint32(buf, &tag)) {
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
  if (!zv_pb_decode_uint32(buf, &len)) return 0;
  if (len > max) return 0;
  *length = len;
  return zv_pb_read(buf, dst, len);
}

int zv_pb_decode_submsg(zv_pb_buffer_t* buf, zv_pb_buffer_t* sub) {
  uint32_t len = 0;
  if (!zv_pb_decode_uint32(buf, &len)) return 0;
  if (!Fits(buf, len)) return 0;
  sub->data = buf->data + buf->position;
  sub->capacity = len;
  sub->position = 0;
  buf->position += len;
  return 1;
}

int zv_pb_skip_varint(zv_pb_buffer_t* buf) {
  for (;;) {
    if (buf->position >= buf->capacity) return 0;
    if (buf->data[buf->position++] < 0x80) return 1;
  }
}

int zv_pb_skip_string(zv_pb_buffer_t* buf) {
  uint32_t len = 0;
  if (!zv_pb_decode_uint32(buf, &len)) return 0;
  return zv_pb_read(buf, nullptr, len);
}

int zv_pb_skip_field(zv_pb_buffer_t* buf, uint32_t wire_type) {
  switch (wire_type) {
    case ZV_PB_WT_VARINT: return zv_pb_skip_varint(buf);
    case ZV_PB_WT_FIXED64: return zv_pb_read(buf, nullptr, 8);
    case ZV_PB_WT_STRING: return zv_pb_skip_string(buf);
    case ZV_PB_WT_FIXED32: return zv_pb_read(buf, nullptr, 4);
    default: return 0;
  }
}
