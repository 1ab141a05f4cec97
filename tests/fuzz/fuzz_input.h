// Reads typed values and length-prefixed pieces off one fuzz input, so that
// one input can steer a sequence of calls. Past the end every read gives
// zeros or empty pieces; nothing is read outside the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kivo::fuzz {

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return pos_ >= size_; }
  size_t remaining() const { return size_ - pos_; }

  uint8_t U8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }
  uint32_t U32() { return U16() | (static_cast<uint32_t>(U16()) << 16); }
  // A value in [lo, hi].
  uint32_t Range(uint32_t lo, uint32_t hi) { return lo + (hi > lo ? U32() % (hi - lo + 1) : 0); }

  // Up to `n` bytes.
  std::vector<uint8_t> Bytes(size_t n) {
    if (n > remaining()) n = remaining();
    std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return out;
  }
  // A piece whose 16-bit little-endian length comes first.
  std::vector<uint8_t> Piece() { return Bytes(U16()); }
  std::vector<uint8_t> Rest() { return Bytes(remaining()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace kivo::fuzz
