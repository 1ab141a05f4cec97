// The protobuf wire codec: a message of any shape is walked field by field
// (nested windows as far as they parse), written back with the encoder and
// read again; both readings must agree, and no read moves a window past its
// capacity.
#include <cstring>
#include <vector>

#include "base/pb/zv_pb.h"
#include "fuzz/fuzz_target.h"

namespace {

struct Field {
  uint32_t number;
  uint32_t wire_type;
  uint64_t value;
  std::vector<uint8_t> bytes;
  bool operator==(const Field&) const = default;
};

// The fields of the window up to the first that does not parse.
std::vector<Field> Walk(zv_pb_buffer_t* buf) {
  std::vector<Field> fields;
  for (;;) {
    Field f{};
    bool end = false;
    if (!zv_pb_decode_tag(buf, &f.number, &f.wire_type, &end)) break;
    FUZZ_CHECK(buf->position <= buf->capacity);
    int ok = 0;
    if (f.wire_type == ZV_PB_WT_VARINT) {
      ok = zv_pb_decode_uint64(buf, &f.value);
    } else if (f.wire_type == ZV_PB_WT_STRING) {
      zv_pb_buffer_t sub{};
      ok = zv_pb_decode_submsg(buf, &sub);
      if (ok) {
        FUZZ_CHECK(sub.capacity <= buf->capacity);
        FUZZ_CHECK(sub.data >= buf->data && sub.data + sub.capacity <= buf->data + buf->position);
        f.bytes.assign(sub.data, sub.data + sub.capacity);
      }
    } else if (f.wire_type == ZV_PB_WT_FIXED32 || f.wire_type == ZV_PB_WT_FIXED64) {
      const uint32_t n = f.wire_type == ZV_PB_WT_FIXED32 ? 4 : 8;
      uint8_t raw[8] = {};
      ok = zv_pb_read(buf, raw, n);
      if (ok) f.bytes.assign(raw, raw + n);
    }
    FUZZ_CHECK(buf->position <= buf->capacity);
    if (!ok) break;
    fields.push_back(std::move(f));
  }
  return fields;
}

bool Write(zv_pb_buffer_t* buf, const std::vector<Field>& fields) {
  for (const Field& f : fields) {
    int ok = 0;
    switch (f.wire_type) {
      case ZV_PB_WT_VARINT:
        ok = zv_pb_encode_varint(buf, f.number, f.value);
        break;
      case ZV_PB_WT_STRING:
        ok = zv_pb_encode_string(buf, f.number, f.bytes.data(), f.bytes.size());
        break;
      default:
        ok = zv_pb_encode_tag(buf, f.number, f.wire_type) &&
             zv_pb_write(buf, f.bytes.data(), static_cast<uint32_t>(f.bytes.size()));
    }
    FUZZ_CHECK(buf->position <= buf->capacity);
    if (!ok) return false;
  }
  return true;
}

}  // namespace

KIVO_FUZZ_TARGET(pb_codec) {
  std::vector<uint8_t> copy(data, data + size);
  zv_pb_buffer_t in{copy.data(), static_cast<uint32_t>(copy.size()), 0};
  const std::vector<Field> fields = Walk(&in);

  // Field numbers the tag encoder cannot write again are the reader's
  // business only.
  for (const Field& f : fields) {
    if (f.number == 0 || f.number > (UINT32_MAX >> 3)) return 0;
  }
  std::vector<uint8_t> out(size * 2 + 16);
  zv_pb_buffer_t w{out.data(), static_cast<uint32_t>(out.size()), 0};
  FUZZ_CHECK(Write(&w, fields));
  out.resize(w.position);
  zv_pb_buffer_t again{out.data(), static_cast<uint32_t>(out.size()), 0};
  FUZZ_CHECK(Walk(&again) == fields);

  // Nested windows read the same way.
  for (const Field& f : fields) {
    if (f.wire_type != ZV_PB_WT_STRING) continue;
    std::vector<uint8_t> nested(f.bytes);
    zv_pb_buffer_t sub{nested.data(), static_cast<uint32_t>(nested.size()), 0};
    (void)Walk(&sub);
  }
  return 0;
}
