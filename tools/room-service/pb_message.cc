/*
 * Builds protobuf records in a growing byte vector and parses received ones into a flat list of
 * fields. Each append grows the vector by the most the field can take, lets the codec write at the
 * old end, then trims to what was written. One failed append marks the writer as failed for good
 * and later appends do nothing, so calls can be chained and checked once. Parsing splits one level
 * only: nested records stay raw bytes until an accessor parses them on demand.
 */
#include "room-service/pb_message.h"

#include "base/pb/zv_pb.h"

namespace testroom {

// Allocates nothing; it only checks that the record stays within UINT32_MAX, because the codec
// counts capacity and position in 32 bits.
bool PbWriter::Reserve(size_t extra) {
  if (!ok_) return false;
  if (bytes_.size() + extra > UINT32_MAX) {
    ok_ = false;
    return false;
  }
  return true;
}

PbWriter& PbWriter::Varint(uint32_t field, uint64_t value) {
  if (!Reserve(2 * kZvPbMaxVarintBytes)) return *this;
  const size_t start = bytes_.size();
  bytes_.resize(start + 2 * kZvPbMaxVarintBytes);
  zv_pb_buffer_t buf{bytes_.data(), static_cast<uint32_t>(bytes_.size()),
                     static_cast<uint32_t>(start)};
  if (!zv_pb_encode_varint(&buf, field, value)) ok_ = false;
  // On failure the length returns to start, which drops the half-written field and keeps the
  // earlier ones.
  bytes_.resize(ok_ ? buf.position : start);
  return *this;
}

PbWriter& PbWriter::Int32(uint32_t field, int32_t value) {
  return Varint(field, static_cast<uint64_t>(static_cast<int64_t>(value)));
}

PbWriter& PbWriter::Bytes(uint32_t field, std::string_view data) {
  if (!Reserve(data.size() + 2 * kZvPbMaxVarintBytes)) return *this;
  const size_t start = bytes_.size();
  bytes_.resize(start + data.size() + 2 * kZvPbMaxVarintBytes);
  zv_pb_buffer_t buf{bytes_.data(), static_cast<uint32_t>(bytes_.size()),
                     static_cast<uint32_t>(start)};
  if (!zv_pb_encode_string(&buf, field, data.data(), data.size())) ok_ = false;
  bytes_.resize(ok_ ? buf.position : start);
  return *this;
}

PbWriter& PbWriter::Bytes(uint32_t field, const std::vector<uint8_t>& data) {
  return Bytes(field, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

PbWriter& PbWriter::Message(uint32_t field, const PbWriter& child) {
  // Set before the append, so Reserve refuses it and a broken child leaves no field in the parent.
  if (!child.ok()) ok_ = false;
  return Bytes(field, child.bytes());
}

// Clears out first, so data must not point into the fields of out. On false, out keeps whatever
// was read before the error.
bool PbMessage::Parse(const uint8_t* data, size_t size, PbMessage* out) {
  out->fields_.clear();
  if (size > UINT32_MAX) return false;
  zv_pb_buffer_t buf{const_cast<uint8_t*>(data), static_cast<uint32_t>(size), 0};
  while (buf.position < buf.capacity) {
    uint32_t number = 0;
    uint32_t wire_type = 0;
    bool end = false;
    if (!zv_pb_decode_tag(&buf, &number, &wire_type, &end)) {
      if (end) return true;
      return false;
    }
    if (out->fields_.size() >= kMaxFields) return false;
    PbField field;
    field.number = number;
    field.wire_type = wire_type;
    switch (wire_type) {
      case ZV_PB_WT_VARINT:
        if (!zv_pb_decode_uint64(&buf, &field.varint)) return false;
        break;
      case ZV_PB_WT_FIXED64: {
        uint8_t raw[8];
        if (!zv_pb_read(&buf, raw, 8)) return false;
        for (int i = 7; i >= 0; --i) field.varint = (field.varint << 8) | raw[i];
        break;
      }
      case ZV_PB_WT_FIXED32: {
        uint8_t raw[4];
        if (!zv_pb_read(&buf, raw, 4)) return false;
        // Little-endian, so the last byte goes in first: 10 27 00 00 gives 0x2710, which is 10000.
        for (int i = 3; i >= 0; --i) field.varint = (field.varint << 8) | raw[i];
        break;
      }
      case ZV_PB_WT_STRING: {
        zv_pb_buffer_t sub{};
        if (!zv_pb_decode_submsg(&buf, &sub)) return false;
        field.bytes.assign(reinterpret_cast<const char*>(sub.data), sub.capacity);
        break;
      }
      default:
        return false;
    }
    out->fields_.push_back(std::move(field));
  }
  return true;
}

const PbField* PbMessage::Last(uint32_t number) const {
  for (auto it = fields_.rbegin(); it != fields_.rend(); ++it) {
    if (it->number == number) return &*it;
  }
  return nullptr;
}

bool PbMessage::Has(uint32_t number) const { return Last(number) != nullptr; }

// A length-delimited field yields the fallback here, although Has reports it as present.
uint64_t PbMessage::Varint(uint32_t number, uint64_t fallback) const {
  const PbField* f = Last(number);
  if (f == nullptr || f->wire_type == ZV_PB_WT_STRING) return fallback;
  return f->varint;
}

std::string PbMessage::Bytes(uint32_t number) const {
  const PbField* f = Last(number);
  if (f == nullptr || f->wire_type != ZV_PB_WT_STRING) return std::string();
  return f->bytes;
}

bool PbMessage::Message(uint32_t number, PbMessage* out) const {
  const PbField* f = Last(number);
  if (f == nullptr || f->wire_type != ZV_PB_WT_STRING) return false;
  return Parse(f->bytes, out);
}

// Unlike the single-field readers, this fails on an occurrence of the wrong wire type; no
// occurrence at all is a success with an empty list.
bool PbMessage::Messages(uint32_t number, std::vector<PbMessage>* out) const {
  out->clear();
  for (const PbField& f : fields_) {
    if (f.number != number) continue;
    if (f.wire_type != ZV_PB_WT_STRING) return false;
    PbMessage m;
    if (!Parse(f.bytes, &m)) return false;
    out->push_back(std::move(m));
  }
  return true;
}

}  // namespace testroom
