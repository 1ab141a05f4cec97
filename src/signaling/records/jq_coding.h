// Field-level helpers shared by every signaling record: how numbers, byte
// strings, nested and repeated records go onto and come off the wire.
// Stateless; a window must not be used by two threads at once.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/pb/zv_pb.h"

namespace zvmorvik {
namespace jq {

// Largest byte string a decoder accepts unless its field says otherwise.
inline constexpr uint32_t kStringLimit = 1024;
// Largest per-field limit of any record; the local read buffer is this big.
inline constexpr uint32_t kMaxStringLimit = 2048;

// ---- encoding: each returns false as soon as a write would not fit ----
//
// The field writers are inline: a record writes dozens of small fields, and
// with the field number a constant the tag folds into the code. Where the
// window has room for the largest tag and varint (or tag, length and bytes)
// they write in place; near the window's end they go through the codec's
// checked writers, which write exactly the same bytes and fail the same way.
namespace internal {

// Tag (at most 5 bytes) and a varint (at most 10).
inline constexpr uint32_t kTagAndVarintBytes = 15;

inline bool HasRoom(const zv_pb_buffer_t* buf, uint64_t bytes) {
  return buf->position <= buf->capacity && bytes <= buf->capacity - buf->position;
}

// Writes a varint at `p` (with room for ten bytes); returns the byte after it.
inline uint8_t* PutVarintAt(uint8_t* p, uint64_t value) {
  while (value >= 0x80) {
    *p++ = static_cast<uint8_t>(value | 0x80);
    value >>= 7;
  }
  *p++ = static_cast<uint8_t>(value);
  return p;
}

inline bool PutTagAndVarint(zv_pb_buffer_t* buf, uint32_t field, uint32_t wire_type, uint64_t value) {
  if (!HasRoom(buf, kTagAndVarintBytes)) {
    return zv_pb_encode_tag(buf, field, wire_type) == 1 && zv_pb_encode_varint_with_no_field(buf, value) == 1;
  }
  uint8_t* p = buf->data + buf->position;
  p = PutVarintAt(p, (static_cast<uint64_t>(field) << 3) | wire_type);
  p = PutVarintAt(p, value);
  buf->position = static_cast<uint32_t>(p - buf->data);
  return true;
}

}  // namespace internal

inline bool PutU64(zv_pb_buffer_t* buf, uint32_t field, uint64_t value) {
  return internal::PutTagAndVarint(buf, field, ZV_PB_WT_VARINT, value);
}
inline bool PutU32(zv_pb_buffer_t* buf, uint32_t field, uint32_t value) { return PutU64(buf, field, value); }
// Sign-extended to 64 bits: a negative value takes ten bytes.
inline bool PutI32(zv_pb_buffer_t* buf, uint32_t field, int32_t value) {
  return PutU64(buf, field, static_cast<uint64_t>(static_cast<int64_t>(value)));
}
inline bool PutBool(zv_pb_buffer_t* buf, uint32_t field, bool value) { return PutU64(buf, field, value ? 1 : 0); }
// Tag, the low 32 bits of the length, the bytes.
inline bool PutBytes(zv_pb_buffer_t* buf, uint32_t field, const std::string& bytes) {
  const auto length = static_cast<uint32_t>(bytes.size());
  if (!internal::HasRoom(buf, uint64_t{internal::kTagAndVarintBytes} + length)) {
    return zv_pb_encode_string(buf, field, bytes.data(), bytes.size()) == 1;
  }
  internal::PutTagAndVarint(buf, field, ZV_PB_WT_STRING, length);
  if (length > 0) std::memcpy(buf->data + buf->position, bytes.data(), length);
  buf->position += length;
  return true;
}
// A nested field of length 0 (tag, 0).
bool PutEmpty(zv_pb_buffer_t* buf, uint32_t field);

// Nested records are written in one pass: tag and a one-byte length
// placeholder, then the child in place; EndNested fixes the length and moves
// the child's bytes when the length needs more than one byte.
inline bool BeginNested(zv_pb_buffer_t* buf, uint32_t field, uint32_t* start) {
  if (!internal::PutTagAndVarint(buf, field, ZV_PB_WT_STRING, 0)) return false;
  *start = buf->position;
  return true;
}
inline bool EndNested(zv_pb_buffer_t* buf, uint32_t start) {
  // A child shorter than 128 bytes keeps its one-byte length in place.
  if (start != 0 && start <= buf->position && buf->position <= buf->capacity && buf->position - start < 0x80) {
    buf->data[start - 1] = static_cast<uint8_t>(buf->position - start);
    return true;
  }
  return zv_pb_encode_submsg_end(buf, start) == 1;
}

template <class T>
bool PutMsg(zv_pb_buffer_t* buf, uint32_t field, const T& child) {
  uint32_t start = 0;
  return BeginNested(buf, field, &start) && child.CodeStruct(buf) && EndNested(buf, start);
}

template <class T>
bool PutRepeated(zv_pb_buffer_t* buf, uint32_t field, const std::vector<T>& items) {
  for (const T& item : items) {
    if (!PutMsg(buf, field, item)) return false;
  }
  return true;
}

bool PutRepeatedU32(zv_pb_buffer_t* buf, uint32_t field, const std::vector<uint32_t>& items);

// ---- decoding ----
enum class TagResult { kField, kEnd, kFail };

// Reads the next tag; kEnd at the end of the window or at a zero tag, kFail on
// a broken tag varint.
TagResult NextTag(zv_pb_buffer_t* buf, uint32_t* field, uint32_t* wire_type);

// A known field is read as its declared type whatever wire type it came with.
bool GetU32(zv_pb_buffer_t* buf, uint32_t* out);
bool GetU64(zv_pb_buffer_t* buf, uint64_t* out);
bool GetI32(zv_pb_buffer_t* buf, int32_t* out);
bool GetBool(zv_pb_buffer_t* buf, bool* out);
// Fails when the length exceeds limit (at most kMaxStringLimit); an empty
// string keeps the member's earlier content.
bool GetBytes(zv_pb_buffer_t* buf, std::string* out, uint32_t limit = kStringLimit);
bool AddU32(zv_pb_buffer_t* buf, std::vector<uint32_t>* out);
// Unknown fields: skipped by their wire type; 3, 4, 6 and 7 fail.
bool Skip(zv_pb_buffer_t* buf, uint32_t wire_type);
// Reads a nested length, checks it against the window and ignores the content.
bool PassOver(zv_pb_buffer_t* buf);

// A single nested member is decoded in place (absent fields keep their values).
template <class T>
bool GetMsg(zv_pb_buffer_t* buf, T* child) {
  zv_pb_buffer_t sub{};
  if (!zv_pb_decode_submsg(buf, &sub)) return false;
  return child->DecodeStruct(&sub);
}

// A repeated record: a fresh element, appended only when it decoded.
template <class T>
bool AddMsg(zv_pb_buffer_t* buf, std::vector<T>* items) {
  zv_pb_buffer_t sub{};
  if (!zv_pb_decode_submsg(buf, &sub)) return false;
  T item;
  if (!item.DecodeStruct(&sub)) return false;
  items->push_back(std::move(item));
  return true;
}

// The decoding loop every record uses: on_field(field, wire_type) reads one
// known field or skips an unknown one and returns false to fail the record.
template <class F>
bool DecodeFields(zv_pb_buffer_t* buf, F&& on_field) {
  for (;;) {
    uint32_t field = 0;
    uint32_t wire_type = 0;
    switch (NextTag(buf, &field, &wire_type)) {
      case TagResult::kEnd:
        return true;
      case TagResult::kFail:
        return false;
      case TagResult::kField:
        break;
    }
    if (!on_field(field, wire_type)) return false;
  }
}

// Records made only of uint32 varints numbered 1..n: values[i] is field i + 1.
bool PutU32Fields(zv_pb_buffer_t* buf, std::initializer_list<uint32_t> values);
bool GetU32Fields(zv_pb_buffer_t* buf, std::initializer_list<uint32_t*> members);

}  // namespace jq
}  // namespace zvmorvik
