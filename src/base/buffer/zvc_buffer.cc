/*
 * Works as a byte queue: reads take from the front and writes add at the back of one block. The
 * unread bytes start at data_ + position_ and number size_, so the next write lands at position_ +
 * size_. Integer writes go through writeBytes and Reserve to resize, which grows owned storage but
 * only checks the room in borrowed memory. borrowed_ decides whether the block is freed here or
 * left to the caller, who must keep borrowed memory alive while it is in use. A pointer from
 * getBuffer() may dangle after a write that grows the storage.
 */
#include "base/buffer/zvc_buffer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

ZVCBuffer::ZVCBuffer() { init(); }

ZVCBuffer::ZVCBuffer(uint32_t capacity) {
  init();
  // The sum is made in 64 bits because the largest uint32_t plus 1 would wrap to 0; that capacity
  // leaves the buffer without storage.
  const uint64_t bytes = static_cast<uint64_t>(capacity) + 1;
  if (bytes > std::numeric_limits<uint32_t>::max()) return;
  data_ = new uint8_t[bytes]();
  capacity_ = static_cast<uint32_t>(bytes);
}

ZVCBuffer::ZVCBuffer(const void* data, uint32_t size) {
  // assign frees the current storage first, so the fields must be set before it, or delete[] would
  // get an unset pointer.
  init();
  assign(data, size);
}

ZVCBuffer::ZVCBuffer(const ZVCBuffer& other) {
  init();
  *this = other;
}

ZVCBuffer::ZVCBuffer(ZVCBuffer&& other) noexcept {
  // The read position travels with the storage: the unread bytes start there.
  data_ = other.data_;
  size_ = other.size_;
  position_ = other.position_;
  capacity_ = other.capacity_;
  borrowed_ = other.borrowed_;
  failed_ = other.failed_;
  // The storage now belongs to this buffer, so the source must forget it without freeing; clear()
  // here would free it for both.
  other.init();
}

// Only unread bytes are copied, to the start of new storage: a source of 100 bytes with 40 read
// gives size 60, position 0 and capacity 61. A copy of a borrowed buffer is owned.
ZVCBuffer& ZVCBuffer::operator=(const ZVCBuffer& other) {
  if (this == &other) return *this;
  clear();
  if (other.size_ > 0 && other.size_ < std::numeric_limits<uint32_t>::max()) {
    data_ = new uint8_t[other.size_ + 1]();
    std::memcpy(data_, other.getBuffer(), other.size_);
    size_ = other.size_;
    capacity_ = other.size_ + 1;
  }
  return *this;
}

ZVCBuffer& ZVCBuffer::operator=(ZVCBuffer&& other) noexcept {
  if (this == &other) return *this;
  clear();
  data_ = other.data_;
  size_ = other.size_;
  position_ = other.position_;
  capacity_ = other.capacity_;
  borrowed_ = other.borrowed_;
  failed_ = other.failed_;
  other.init();
  return *this;
}

ZVCBuffer::~ZVCBuffer() { FreeOwned(); }

void ZVCBuffer::init() {
  data_ = nullptr;
  size_ = 0;
  position_ = 0;
  capacity_ = 0;
  borrowed_ = false;
  failed_ = false;
}

void ZVCBuffer::FreeOwned() {
  if (!borrowed_) delete[] data_;
  data_ = nullptr;
}

// Freeing comes first, because init() wipes both the pointer and the flag that says whether to
// free it.
void ZVCBuffer::clear() {
  FreeOwned();
  init();
}

void ZVCBuffer::assign(const void* data, uint32_t size) {
  // Copy before freeing: the source may be our own bytes.
  uint8_t* copy = nullptr;
  if (data != nullptr && size > 0 && size < std::numeric_limits<uint32_t>::max()) {
    copy = new uint8_t[size + 1];
    std::memcpy(copy, data, size);
    copy[size] = 0;
  }
  clear();
  if (copy != nullptr) {
    data_ = copy;
    size_ = size;
    capacity_ = size + 1;
  }
}

void ZVCBuffer::initReader(const void* data, uint32_t size) {
  clear();
  // A reader never writes: its unread bytes fill the caller's memory, so
  // every write fails the room check.
  data_ = static_cast<uint8_t*>(const_cast<void*>(data));
  size_ = size;
  // Reading does not open room either: after 4 of 10 bytes are read, 10 - 4 - 6 is still 0.
  capacity_ = size;
  borrowed_ = true;
}

void ZVCBuffer::initWriter(void* data, uint32_t capacity) {
  clear();
  data_ = static_cast<uint8_t*>(data);
  // Null memory gets capacity 0, so a write of one byte or more fails instead of touching it.
  capacity_ = data != nullptr ? capacity : 0;
  borrowed_ = true;
}

// size is the whole unread length wanted, not the number of bytes to add. Owned storage of 11
// bytes at position 0 accepts 10, while 11 makes it grow to 22; borrowed storage of 11 accepts 11.
bool ZVCBuffer::resize(uint32_t size) {
  if (borrowed_) return static_cast<uint64_t>(capacity_) - position_ >= size;
  if (capacity_ - position_ > size) return true;
  // Grows also when the bytes would fill the storage exactly, so owned
  // storage always keeps a spare byte.
  const uint64_t bytes = 2 * static_cast<uint64_t>(size);
  if (bytes > std::numeric_limits<uint32_t>::max()) return false;
  auto* storage = new uint8_t[bytes];
  // Only unread bytes move, so growth also drops the space of bytes already read, and position_
  // returns to 0.
  if (size_ > 0) std::memcpy(storage, data_ + position_, size_);
  FreeOwned();
  data_ = storage;
  position_ = 0;
  capacity_ = static_cast<uint32_t>(bytes);
  return true;
}

// The sum is 64-bit, so it cannot wrap for a 32-bit width. failed_ stays set even if a later,
// smaller write fits, so a caller can make a run of writes and check failed() once at the end.
bool ZVCBuffer::Reserve(uint64_t width) {
  const uint64_t need = size_ + width;
  if (need > std::numeric_limits<uint32_t>::max() || !resize(static_cast<uint32_t>(need))) {
    failed_ = true;
    return false;
  }
  return true;
}

bool ZVCBuffer::writeUint8(uint8_t value) { return writeBytes(&value, 1); }

bool ZVCBuffer::writeUint16(uint16_t value) {
  uint8_t bytes[2];
  uint16_to_bytes(value, bytes);
  return writeBytes(bytes, sizeof bytes);
}

bool ZVCBuffer::writeUint32(uint32_t value) {
  uint8_t bytes[4];
  uint32_to_bytes(value, bytes);
  return writeBytes(bytes, sizeof bytes);
}

bool ZVCBuffer::writeUint64(uint64_t value) {
  uint8_t bytes[8];
  uint64_to_bytes(value, bytes);
  return writeBytes(bytes, sizeof bytes);
}

bool ZVCBuffer::writeBytes(const void* data, uint32_t size) {
  if (data == nullptr || size == 0) return true;
  // cap() <= size is the same condition under which resize grows, so the extra copy is made only
  // when the old block is about to go.
  if (!borrowed_ && data_ != nullptr && cap() <= size) {
    // Growth frees the storage: bytes of our own are copied out first.
    const auto at = reinterpret_cast<uintptr_t>(data);
    const auto base = reinterpret_cast<uintptr_t>(data_);
    if (at >= base && at < base + capacity_) {
      const std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
      std::memcpy(copy.get(), data, size);
      return writeBytes(copy.get(), size);
    }
  }
  if (!Reserve(size)) return false;
  std::memmove(data_ + position_ + size_, data, size);
  size_ += size;
  return true;
}

// The skipped bytes count as unread at once. To fill them, take the pointer after this call, since
// growth may have moved the storage.
bool ZVCBuffer::writeSkip(uint32_t size) {
  if (size == 0) return true;
  if (!Reserve(size)) return false;
  size_ += size;
  return true;
}

uint8_t ZVCBuffer::readUint8() {
  if (size_ < 1) return 0;
  const uint8_t value = data_[position_];
  next(1);
  return value;
}

// A 0 from too few bytes looks like a stored 0, so callers that must tell them apart check size()
// first.
uint16_t ZVCBuffer::readUint16() {
  if (size_ < 2) return 0;
  const uint16_t value = bytes_to_uint16(getBuffer());
  next(2);
  return value;
}

uint32_t ZVCBuffer::readUint32() {
  if (size_ < 4) return 0;
  const uint32_t value = bytes_to_uint32(getBuffer());
  next(4);
  return value;
}

uint64_t ZVCBuffer::readUint64() {
  if (size_ < 8) return 0;
  const uint64_t value = bytes_to_uint64(getBuffer());
  next(8);
  return value;
}

std::unique_ptr<ZVCBuffer> ZVCBuffer::readBytes(uint32_t size) {
  auto out = std::make_unique<ZVCBuffer>();
  readBytes(size, *out);
  return out;
}

ZVCBuffer& ZVCBuffer::readBytes(uint32_t size, ZVCBuffer& target) {
  const uint32_t n = std::min(size, size_);
  // Reading into itself keeps the first n bytes and drops the rest. They are copied out first
  // because the move assignment frees the current storage.
  if (&target == this) {
    ZVCBuffer part(getBuffer(), n);
    target = std::move(part);
    return target;
  }
  target.assign(getBuffer(), n);
  next(n);
  return target;
}

// position_ + size_ stays the same, so the write position does not move. With 5 unread bytes,
// next(8) advances by 5 and leaves 0.
void ZVCBuffer::next(uint32_t size) {
  const uint32_t n = std::min(size, size_);
  position_ += n;
  size_ -= n;
}

void ZVCBuffer::uint16_to_bytes(uint16_t value, uint8_t* out) {
  out[0] = static_cast<uint8_t>(value >> 8);
  out[1] = static_cast<uint8_t>(value);
}

void ZVCBuffer::uint32_to_bytes(uint32_t value, uint8_t* out) {
  // Fills from the last byte backwards, lowest bits first: 0x01020304 becomes 01 02 03 04 on any
  // host byte order.
  for (int i = 3; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
}

void ZVCBuffer::uint64_to_bytes(uint64_t value, uint8_t* out) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
}

uint16_t ZVCBuffer::bytes_to_uint16(const uint8_t* in) {
  return static_cast<uint16_t>((in[0] << 8) | in[1]);
}

uint32_t ZVCBuffer::bytes_to_uint32(const uint8_t* in) {
  uint32_t value = 0;
  // Each step moves the earlier bytes up by 8 bits: 00 00 01 02 gives 1, then 1 * 256 + 2 = 258.
  for (int i = 0; i < 4; ++i) value = (value << 8) | in[i];
  return value;
}

uint64_t ZVCBuffer::bytes_to_uint64(const uint8_t* in) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | in[i];
  return value;
}
