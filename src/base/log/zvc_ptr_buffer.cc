/*
 * Reads and writes through a bounded window on memory owned by the caller, with one position
 * shared by both directions. Attach() sets the bounds, the positioned overloads copy bytes, and
 * the others call them and then advance the position. After each call the position is at most the
 * length in use, and that length is at most the maximum.
 */
#include "base/log/zvc_ptr_buffer.h"

#include <algorithm>
#include <cstring>

ZVCPtrBuffer::ZVCPtrBuffer(void* ptr, size_t len) { Attach(ptr, len); }

ZVCPtrBuffer::ZVCPtrBuffer(void* ptr, size_t len, size_t max_len) { Attach(ptr, len, max_len); }

void ZVCPtrBuffer::Write(const void* data, size_t n) {
  const size_t start = pos_;
  // With 100 bytes of memory and position and length both 80, writing 10 bytes copies 4, since 100
  // - 16 - 80 = 4. The length becomes 84 and the position stops there.
  Write(data, n, start);
  pos_ = std::min(start + n, length_);
}

void ZVCPtrBuffer::Write(const void* data, size_t n, size_t pos) {
  if (data == nullptr || data_ == nullptr) return;
  // Both tests come before the subtraction below, which is unsigned and would wrap to a huge
  // count.
  if (max_length_ < kGuardBytes || pos > max_length_ - kGuardBytes) return;
  const size_t copied = std::min(n, max_length_ - kGuardBytes - pos);
  if (copied > 0) memcpy(data_ + pos, data, copied);
  length_ = std::max(length_, pos + copied);
}

size_t ZVCPtrBuffer::Read(void* out, size_t n) {
  const size_t copied = Read(out, n, pos_);
  pos_ = std::min(pos_ + copied, length_);
  return copied;
}

size_t ZVCPtrBuffer::Read(void* out, size_t n, size_t pos) const {
  if (out == nullptr || data_ == nullptr || pos >= length_) return 0;
  const size_t copied = std::min(n, length_ - pos);
  memcpy(out, data_ + pos, copied);
  return copied;
}

void ZVCPtrBuffer::Seek(int64_t offset, int whence) {
  int64_t base = 0;
  switch (whence) {
    case 0: base = 0; break;
    case 1: base = static_cast<int64_t>(pos_); break;
    case 2: base = static_cast<int64_t>(length_); break;
    default: return;
  }
  int64_t target = base + offset;
  // Clamped while still signed, because a negative target cast to size_t would land at the end
  // instead of the start.
  if (target < 0) target = 0;
  pos_ = std::min(static_cast<size_t>(target), length_);
}

void ZVCPtrBuffer::Length(size_t pos, size_t len) {
  length_ = std::min(len, max_length_);
  pos_ = std::min(pos, length_);
}

// The whole memory counts as in use here, so zvf_log_formater finds no room until Length() lowers
// it.
void ZVCPtrBuffer::Attach(void* ptr, size_t len) { Attach(ptr, len, len); }

void ZVCPtrBuffer::Attach(void* ptr, size_t len, size_t max_len) {
  data_ = static_cast<uint8_t*>(ptr);
  max_length_ = max_len;
  length_ = std::min(len, max_len);
  pos_ = 0;
}

void ZVCPtrBuffer::Reset() {
  data_ = nullptr;
  pos_ = 0;
  length_ = 0;
  max_length_ = 0;
}
