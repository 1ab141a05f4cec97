/*
 * Small helpers that put single values, lists and nested messages into a protobuf buffer and read
 * them back, turning the library's result of 1 into true. A decoder takes a tag with NextTag, then
 * calls one reader or Skip to consume that field's value before asking for the next tag.
 */
#include "signaling/records/jq_coding.h"

namespace zvmorvik {
namespace jq {

bool PutEmpty(zv_pb_buffer_t* buf, uint32_t field) {
  uint32_t start = 0;
  return BeginNested(buf, field, &start) && EndNested(buf, start);
}

// Writes one tagged entry per item, so an empty list writes nothing and succeeds; AddU32 reads one
// such entry per call.
bool PutRepeatedU32(zv_pb_buffer_t* buf, uint32_t field, const std::vector<uint32_t>& items) {
  for (uint32_t v : items) {
    if (!PutU32(buf, field, v)) return false;
  }
  return true;
}

TagResult NextTag(zv_pb_buffer_t* buf, uint32_t* field, uint32_t* wire_type) {
  // A fully read buffer is a normal end, not a failure.
  if (buf->position >= buf->capacity) return TagResult::kEnd;
  bool end = false;
  if (zv_pb_decode_tag(buf, field, wire_type, &end) == 1) return TagResult::kField;
  return end ? TagResult::kEnd : TagResult::kFail;
}

bool GetU32(zv_pb_buffer_t* buf, uint32_t* out) { return zv_pb_decode_uint32(buf, out) == 1; }

bool GetU64(zv_pb_buffer_t* buf, uint64_t* out) { return zv_pb_decode_uint64(buf, out) == 1; }

// The bits are reinterpreted as signed: 0xFFFFFFFF becomes -1.
bool GetI32(zv_pb_buffer_t* buf, int32_t* out) {
  uint32_t v = 0;
  if (zv_pb_decode_uint32(buf, &v) != 1) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

bool GetBool(zv_pb_buffer_t* buf, bool* out) {
  uint8_t v = 0;
  if (zv_pb_decode_uint8(buf, &v) != 1) return false;
  *out = v != 0;
  return true;
}

bool GetBytes(zv_pb_buffer_t* buf, std::string* out, uint32_t limit) {
  char local[kMaxStringLimit];
  // Keeps the decode within the stack buffer, whatever limit the caller passes.
  if (limit > kMaxStringLimit) limit = kMaxStringLimit;
  uint32_t length = 0;
  if (zv_pb_decode_string(buf, local, limit, &length) != 1) return false;
  // An empty string leaves the earlier content of out in place.
  if (length > 0) out->assign(local, length);
  return true;
}

bool AddU32(zv_pb_buffer_t* buf, std::vector<uint32_t>* out) {
  uint32_t v = 0;
  if (!GetU32(buf, &v)) return false;
  out->push_back(v);
  return true;
}

bool Skip(zv_pb_buffer_t* buf, uint32_t wire_type) { return zv_pb_skip_field(buf, wire_type) == 1; }

bool PassOver(zv_pb_buffer_t* buf) {
  zv_pb_buffer_t sub{};
  return zv_pb_decode_submsg(buf, &sub) == 1;
}

// Field numbers follow list position from 1: {7, 9} puts 7 in field 1 and 9 in field 2.
bool PutU32Fields(zv_pb_buffer_t* buf, std::initializer_list<uint32_t> values) {
  uint32_t field = 1;
  for (uint32_t v : values) {
    if (!PutU32(buf, field++, v)) return false;
  }
  return true;
}

bool GetU32Fields(zv_pb_buffer_t* buf, std::initializer_list<uint32_t*> members) {
  return DecodeFields(buf, [&](uint32_t field, uint32_t wire_type) {
    // Field 2 lands in the second pointer; the lower bound keeps field - 1 from wrapping at 0.
    if (field >= 1 && field <= members.size()) return GetU32(buf, members.begin()[field - 1]);
    return Skip(buf, wire_type);
  });
}

}  // namespace jq
}  // namespace zvmorvik
