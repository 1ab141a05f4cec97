// Protobuf records of the room service as plain field lists, on top of the
// project's wire codec. PbWriter appends fields in call order; PbMessage
// keeps every field of a parsed record so handlers read what they need.
// Values only: no threads, no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testroom {

class PbWriter {
 public:
  // Tag (field, varint) and the value; every number travels as a varint.
  PbWriter& Varint(uint32_t field, uint64_t value);
  // A signed 32-bit value sign-extended to 64 bits (ten bytes when negative).
  PbWriter& Int32(uint32_t field, int32_t value);
  PbWriter& Bytes(uint32_t field, std::string_view data);
  PbWriter& Bytes(uint32_t field, const std::vector<uint8_t>& data);
  // A nested record: tag, length, the child's bytes.
  PbWriter& Message(uint32_t field, const PbWriter& child);

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  size_t size() const { return bytes_.size(); }
  // False once an append failed (it never does with a growing buffer, but
  // the codec reports it and we keep the report).
  bool ok() const { return ok_; }

 private:
  bool Reserve(size_t extra);
  std::vector<uint8_t> bytes_;
  bool ok_ = true;
};

struct PbField {
  uint32_t number = 0;
  uint32_t wire_type = 0;
  uint64_t varint = 0;  // wire types 0, 1, 5
  std::string bytes;    // wire type 2
};

class PbMessage {
 public:
  // Parses a whole record; false for malformed bytes, a wire type other
  // than 0, 1, 2 and 5, or more than kMaxFields fields.
  static bool Parse(const uint8_t* data, size_t size, PbMessage* out);
  static bool Parse(const std::string& data, PbMessage* out) {
    return Parse(reinterpret_cast<const uint8_t*>(data.data()), data.size(), out);
  }

  bool Has(uint32_t number) const;
  // The last occurrence wins, as in protobuf; `fallback` when absent.
  uint64_t Varint(uint32_t number, uint64_t fallback = 0) const;
  std::string Bytes(uint32_t number) const;
  // Parses the last occurrence of a nested record; false when absent or
  // malformed.
  bool Message(uint32_t number, PbMessage* out) const;
  // Every occurrence of a repeated nested record; false when one is malformed.
  bool Messages(uint32_t number, std::vector<PbMessage>* out) const;
  const std::vector<PbField>& fields() const { return fields_; }

  static constexpr size_t kMaxFields = 4096;

 private:
  const PbField* Last(uint32_t number) const;
  std::vector<PbField> fields_;
};

}  // namespace testroom
