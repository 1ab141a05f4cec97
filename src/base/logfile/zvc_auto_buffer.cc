/*
 * Keeps bytes in one realloc'd block and holds position <= length <= capacity. Writes go through
 * CopyAt, which asks FitSize for room before it copies; reads take bytes from below the length.
 * The overloads taking pos by const or non-const reference decide whether the caller's offset
 * advances, so constness at a call site changes the result. Growth may move the block, which makes
 * pointers from Ptr and PosPtr stale.
 */
#include "base/logfile/zvc_auto_buffer.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

// FitSize divides by the unit, so 0 becomes 1.
ZVCAutoBuffer::ZVCAutoBuffer(size_t unit) : unit_(unit == 0 ? 1 : unit) {}

ZVCAutoBuffer::~ZVCAutoBuffer() { Reset(); }

void ZVCAutoBuffer::Reset() {
  free(data_);
  data_ = nullptr;
  pos_ = 0;
  length_ = 0;
  capacity_ = 0;
}

// Rounds up to whole units: with a unit of 128, a size of 130 needs 2 units and gives a capacity
// of 256. It never shrinks the block.
bool ZVCAutoBuffer::FitSize(size_t size) {
  if (size <= capacity_) return true;
  const size_t units = (size + unit_ - 1) / unit_;
  if (units > SIZE_MAX / unit_) return false;
  const size_t new_capacity = units * unit_;
  void* grown = realloc(data_, new_capacity);
  if (grown == nullptr) return false;  // the old memory stays valid
  data_ = static_cast<unsigned char*>(grown);
  // realloc leaves the added bytes undefined, so the part past the old capacity is zeroed here.
  memset(data_ + capacity_, 0, new_capacity - capacity_);
  capacity_ = new_capacity;
  return true;
}

size_t ZVCAutoBuffer::CopyAt(size_t at, const void* data, size_t n) {
  if (data == nullptr || n == 0) return 0;
  if (!FitSize(at + n)) {
    // Growth failed, so the copy is cut to the memory at hand: capacity 128, at 120 and n 20 store
    // 8 bytes.
    if (at >= capacity_) return 0;
    n = capacity_ - at;
  }
  memcpy(data_ + at, data, n);
  // Overwriting inside the content must not shorten it: length 10, at 2 and n 3 leave 10.
  length_ = std::max(length_, at + n);
  return n;
}

void ZVCAutoBuffer::AllocWrite(size_t n, bool change_length) {
  const size_t need = static_cast<size_t>(pos_) + n;
  if (!FitSize(need)) return;
  if (change_length) length_ = std::max(length_, need);
}

// Counts from the capacity, not the length: at capacity 128 and unit 128, adding 1 gives 256.
void ZVCAutoBuffer::AddCapacity(size_t n) { FitSize(capacity_ + n); }

void ZVCAutoBuffer::Write(const void* data, size_t n) {
  const size_t copied = CopyAt(static_cast<size_t>(pos_), data, n);
  // Moves by the bytes stored, so a cut write leaves the position right after what was kept.
  // CopyAt has already raised the length, so Seek's clamp does not hold it back.
  Seek(static_cast<int64_t>(copied), ESeekCur);
}

void ZVCAutoBuffer::Write(int64_t& pos, const void* data, size_t n) {
  if (pos < 0) return;
  pos += static_cast<int64_t>(CopyAt(static_cast<size_t>(pos), data, n));
}

void ZVCAutoBuffer::Write(const int64_t& pos, const void* data, size_t n) {
  if (pos < 0) return;
  CopyAt(static_cast<size_t>(pos), data, n);
}

void ZVCAutoBuffer::Write(TSeek whence, const void* data, size_t n) {
  switch (whence) {
    case ESeekStart: CopyAt(0, data, n); break;
    case ESeekCur: CopyAt(static_cast<size_t>(pos_), data, n); break;
    case ESeekEnd: CopyAt(length_, data, n); break;
  }
}

void ZVCAutoBuffer::Seek(int64_t offset, TSeek whence) {
  int64_t base = 0;
  switch (whence) {
    case ESeekStart: base = 0; break;
    case ESeekCur: base = pos_; break;
    case ESeekEnd: base = static_cast<int64_t>(length_); break;
  }
  // With length 10, -3 from the end gives 7 and +5 from the end gives 10; seeking never extends
  // the content.
  pos_ = std::clamp<int64_t>(base + offset, 0, static_cast<int64_t>(length_));
}

void ZVCAutoBuffer::Length(int64_t pos, size_t len) {
  if (!FitSize(len)) len = std::min(len, capacity_);
  length_ = len;
  pos_ = std::clamp<int64_t>(pos, 0, static_cast<int64_t>(len));
}

size_t ZVCAutoBuffer::Read(void* out, size_t n) {
  // The cast picks the overload that leaves pos alone; without it pos_ would advance there and
  // again below.
  const size_t copied = Read(static_cast<const int64_t&>(pos_), out, n);
  pos_ += static_cast<int64_t>(copied);
  return copied;
}

size_t ZVCAutoBuffer::Read(const int64_t& pos, void* out, size_t n) const {
  if (out == nullptr || pos < 0 || static_cast<size_t>(pos) >= length_) return 0;
  const size_t copied = std::min(n, length_ - static_cast<size_t>(pos));
  memcpy(out, data_ + pos, copied);
  return copied;
}

size_t ZVCAutoBuffer::Read(int64_t& pos, void* out, size_t n) const {
  // Without the cast this would call itself without end.
  const size_t copied = Read(static_cast<const int64_t&>(pos), out, n);
  pos += static_cast<int64_t>(copied);
  return copied;
}

size_t ZVCAutoBuffer::Read(ZVCAutoBuffer& to, size_t n) {
  const size_t copied = Read(static_cast<const int64_t&>(pos_), to, n);
  pos_ += static_cast<int64_t>(copied);
  return copied;
}

size_t ZVCAutoBuffer::Read(const int64_t& pos, ZVCAutoBuffer& to, size_t n) const {
  if (pos < 0 || static_cast<size_t>(pos) >= length_) return 0;
  const size_t copied = std::min(n, length_ - static_cast<size_t>(pos));
  to.Write(data_ + pos, copied);
  return copied;
}

size_t ZVCAutoBuffer::Read(int64_t& pos, ZVCAutoBuffer& to, size_t n) const {
  const size_t copied = Read(static_cast<const int64_t&>(pos), to, n);
  pos += static_cast<int64_t>(copied);
  return copied;
}

void ZVCAutoBuffer::Move(int64_t n) {
  if (n > 0) {
    const size_t shift = static_cast<size_t>(n);
    if (!FitSize(length_ + shift)) return;
    memmove(data_ + shift, data_, length_);
    memset(data_, 0, shift);
    length_ += shift;
    pos_ += n;
  } else {
    // Dropping stops at the length, and a position inside the dropped part lands on 0: length 10,
    // position 4 and n -6 leave length 4, position 0.
    const size_t drop = std::min(length_, static_cast<size_t>(-n));
    if (drop == 0) return;
    memmove(data_, data_ + drop, length_ - drop);
    length_ -= drop;
    pos_ = std::max<int64_t>(0, pos_ - static_cast<int64_t>(drop));
  }
}

void* ZVCAutoBuffer::Ptr(size_t offset) { return data_ == nullptr ? nullptr : data_ + offset; }

const void* ZVCAutoBuffer::Ptr(size_t offset) const {
  return data_ == nullptr ? nullptr : data_ + offset;
}

void* ZVCAutoBuffer::PosPtr() { return Ptr(static_cast<size_t>(pos_)); }

const void* ZVCAutoBuffer::PosPtr() const { return Ptr(static_cast<size_t>(pos_)); }

// Clearing the fields keeps the destructor from freeing memory the caller now owns.
void* ZVCAutoBuffer::Detach(size_t* len) {
  void* out = data_;
  if (len != nullptr) *len = length_;
  data_ = nullptr;
  pos_ = 0;
  length_ = 0;
  capacity_ = 0;
  return out;
}
