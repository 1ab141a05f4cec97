// Protocol-buffers wire codec over a caller-provided byte window. Stateless
// and allocation-free; a window must not be used by two threads at once.
// Every function returns 1 on success and 0 when an item does not fit the
// window or the bytes are malformed; a 0 fails the whole record, whose bytes
// the caller then does not use.
#pragma once

#include <cstdint>

// A window on caller memory: `capacity` bytes at `data`, next byte at
// `position` (position <= capacity). The window owns nothing.
struct zv_pb_buffer_t {
  uint8_t* data;
  uint32_t capacity;
  uint32_t position;
};

// Wire types.
enum : uint32_t {
  ZV_PB_WT_VARINT = 0,
  ZV_PB_WT_FIXED64 = 1,
  ZV_PB_WT_STRING = 2,
  ZV_PB_WT_FIXED32 = 5,
};

// Largest varint in bytes.
inline constexpr int kZvPbMaxVarintBytes = 10;

// Encoding: each appends at position and advances it.

// Writes the varint of `value` into `out` (at least 10 bytes); returns its
// length (1 to 10).
int zv_pb_encode_varint_to_buf(uint8_t* out, uint64_t value);
// Copies `length` bytes from `src` (or reserves them when src is null).
int zv_pb_write(zv_pb_buffer_t* buf, const void* src, uint32_t length);
int zv_pb_encode_tag(zv_pb_buffer_t* buf, uint32_t field, uint32_t wire_type);
// Tag with wire type 0, then the value. A failing value leaves the tag written.
int zv_pb_encode_varint(zv_pb_buffer_t* buf, uint32_t field, uint64_t value);
// A bare varint (a sub-message's length).
int zv_pb_encode_varint_with_no_field(zv_pb_buffer_t* buf, uint64_t value);
// Tag with wire type 2, the low 32 bits of `length` as a varint, the bytes.
int zv_pb_encode_string(zv_pb_buffer_t* buf, uint32_t field, const void* data, uint64_t length);

// Nested record in one pass: begin writes the tag and a one-byte length
// placeholder and stores the position behind it in `*start`; the caller then
// encodes the nested fields; end writes the real length over the placeholder,
// moving the nested bytes up when the length needs more than one byte. (A
// pass that sized the nested records first was measured slower: it costs a
// whole second encode, the moves of real records a small part of one.)
int zv_pb_encode_submsg_begin(zv_pb_buffer_t* buf, uint32_t field, uint32_t* start);
int zv_pb_encode_submsg_end(zv_pb_buffer_t* buf, uint32_t start);

// Decoding: each reads at position and advances it.

// Copies `length` bytes to `dst` (or skips them when dst is null).
int zv_pb_read(zv_pb_buffer_t* buf, void* dst, uint32_t length);
// Reads a varint (at most 10 bytes) and stores its low bits as an unsigned
// value of `width` bytes (1, 4 or 8; any other width fails after the read).
int zv_pb_decode_varint(zv_pb_buffer_t* buf, void* dst, int width);
int zv_pb_decode_uint8(zv_pb_buffer_t* buf, uint8_t* dst);
int zv_pb_decode_uint32(zv_pb_buffer_t* buf, uint32_t* dst);
int zv_pb_decode_uint64(zv_pb_buffer_t* buf, uint64_t* dst);
// Reads a tag. Returns 0 with `*end` set at the end of the message (a zero
// tag, or the window's end) and 0 with `*end` clear for a broken tag.
int zv_pb_decode_tag(zv_pb_buffer_t* buf, uint32_t* field, uint32_t* wire_type, bool* end);
// Reads a length (stored in `*length`, failing above `max`) and copies that
// many bytes to `dst`, unterminated.
int zv_pb_decode_string(zv_pb_buffer_t* buf, void* dst, uint32_t max, uint32_t* length);
// Makes `sub` a window on the nested record's bytes (no copy) and moves past them.
int zv_pb_decode_submsg(zv_pb_buffer_t* buf, zv_pb_buffer_t* sub);
int zv_pb_skip_varint(zv_pb_buffer_t* buf);
int zv_pb_skip_string(zv_pb_buffer_t* buf);
// Skips one value of wire type 0, 1, 2 or 5; other wire types fail.
int zv_pb_skip_field(zv_pb_buffer_t* buf, uint32_t wire_type);
