// Helpers for the signaling record tests: encode into a bounded window, decode
// from bytes, and write fixtures as hex text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/pb/zv_pb.h"

namespace kivo::test {

using Bytes = std::vector<uint8_t>;

// "08 96 01" -> {0x08, 0x96, 0x01}; spaces are ignored.
Bytes Hex(const std::string& text);
std::string ToHex(const Bytes& bytes);

// Runs an encoder over a window of `capacity` bytes; nullopt when it fails.
template <class F>
std::optional<Bytes> EncodeWith(F&& encode, uint32_t capacity = 8192) {
  Bytes storage(capacity);
  zv_pb_buffer_t buf{storage.data(), capacity, 0};
  if (!encode(&buf)) return std::nullopt;
  storage.resize(buf.position);
  return storage;
}

template <class T>
std::optional<Bytes> Encode(const T& record, uint32_t capacity = 8192) {
  return EncodeWith([&](zv_pb_buffer_t* b) { return record.CodeStruct(b); }, capacity);
}

template <class T>
bool Decode(const Bytes& bytes, T* record) {
  Bytes copy = bytes;  // a window of exactly the record's bytes
  zv_pb_buffer_t buf{copy.data(), static_cast<uint32_t>(copy.size()), 0};
  return record->DecodeStruct(&buf);
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace kivo::test
