/*
 * Lets several handles read one block of bytes and gives a handle its own copy just before it
 * writes. Writers that keep the old bytes go through CloneDataIfReferenced, which clones when the
 * shared_ptr count is above one and otherwise only grows the block in place. Replacing the
 * contents skips the clone, since the old bytes are not wanted. A null buffer_ is an empty payload
 * without storage.
 */
#include "base/buffer/zv_copy_on_write_buffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace zvmorvik {

// Size 0 allocates nothing, since IsConsistent expects existing storage to have a non-zero
// capacity.
ZVCopyOnWriteBuffer::ZVCopyOnWriteBuffer(size_t size) {
  if (size > 0) buffer_ = std::make_shared<ZVBuffer>(size);
}

ZVCopyOnWriteBuffer::ZVCopyOnWriteBuffer(size_t size, size_t capacity) {
  if (size > 0 || capacity > 0) buffer_ = std::make_shared<ZVBuffer>(size, capacity);
}

ZVCopyOnWriteBuffer::ZVCopyOnWriteBuffer(const void* data, size_t size)
    : ZVCopyOnWriteBuffer(data, size, size) {}

ZVCopyOnWriteBuffer::ZVCopyOnWriteBuffer(const void* data, size_t size, size_t capacity) {
  if (size > 0 || capacity > 0) buffer_ = std::make_shared<ZVBuffer>(data, size, capacity);
}

bool ZVCopyOnWriteBuffer::operator==(const ZVCopyOnWriteBuffer& other) const {
  if (buffer_ == other.buffer_) return true;
  if (!buffer_ || !other.buffer_) return false;
  return *buffer_ == *other.buffer_;
}

// A capacity below the current size cuts nothing: the ZVBuffer constructor raises it to the size,
// and EnsureCapacity does not shrink.
void ZVCopyOnWriteBuffer::CloneDataIfReferenced(size_t capacity) {
  if (!buffer_) {
    if (capacity > 0) buffer_ = std::make_shared<ZVBuffer>(0, capacity);
    return;
  }
  if (HeldAlone()) {
    buffer_->EnsureCapacity(capacity);
    return;
  }
  // The other holders keep the old storage.
  buffer_ = std::make_shared<ZVBuffer>(buffer_->cdata(), buffer_->size(), capacity);
}

// With shared storage of capacity 100, setting 20 bytes gives this buffer a new block of size 20
// and capacity 100.
void ZVCopyOnWriteBuffer::SetData(const void* data, size_t size) {
  if (!buffer_) {
    if (size > 0) buffer_ = std::make_shared<ZVBuffer>(data, size);
    return;
  }
  if (HeldAlone()) {
    buffer_->SetData(data, size);
    return;
  }
  // Shared: the old bytes are not copied, the capacity is kept.
  buffer_ = std::make_shared<ZVBuffer>(data, size, buffer_->capacity());
}

void ZVCopyOnWriteBuffer::AppendData(const void* data, size_t size) {
  if (!buffer_) {
    buffer_ = std::make_shared<ZVBuffer>(data, size);
    return;
  }
  // Appending our own bytes: hold the old storage while it is cloned (the
  // extra holder makes the clone happen) and copy from it.
  const uint8_t* base = buffer_->cdata();
  const auto* src = static_cast<const uint8_t*>(data);
  if (base != nullptr && src != nullptr && src >= base && src < base + buffer_->capacity() + 1) {
    std::shared_ptr<ZVBuffer> old = buffer_;
    // Makes the room in one go: 8 bytes in a capacity of 10 plus 5 more asks for 13, so the append
    // below does not grow again. src points into old, which must live until that append is done.
    CloneDataIfReferenced(std::max(old->capacity(), old->size() + size));
    buffer_->AppendData(src, size);
    return;
  }
  CloneDataIfReferenced(std::max(buffer_->capacity(), buffer_->size() + size));
  buffer_->AppendData(data, size);
}

void ZVCopyOnWriteBuffer::SetSize(size_t size) {
  if (!buffer_) {
    if (size > 0) buffer_ = std::make_shared<ZVBuffer>(size);
    return;
  }
  CloneDataIfReferenced(buffer_->capacity());
  buffer_->SetSize(size);
}

void ZVCopyOnWriteBuffer::EnsureCapacity(size_t capacity) {
  if (!buffer_) {
    if (capacity > 0) buffer_ = std::make_shared<ZVBuffer>(0, capacity);
    return;
  }
  // With enough room nothing is cloned: the storage may stay shared, and a later write clones it.
  if (buffer_->capacity() >= capacity) return;
  CloneDataIfReferenced(std::max(buffer_->capacity(), capacity));
  buffer_->EnsureCapacity(capacity);
}

void ZVCopyOnWriteBuffer::Clear() {
  if (!buffer_) return;
  CloneDataIfReferenced(buffer_->capacity());
  buffer_->Clear();
}

uint8_t& ZVCopyOnWriteBuffer::operator[](size_t index) {
  CloneDataIfReferenced(buffer_->capacity());
  return (*buffer_)[index];
}

// Fetch the pointer again after copying this buffer: the copy shares the block, so writes through
// an old pointer would show in both.
uint8_t* ZVCopyOnWriteBuffer::data() {
  if (!buffer_) return nullptr;
  CloneDataIfReferenced(buffer_->capacity());
  return buffer_->data();
}

void ZVCopyOnWriteBuffer::SetData(const ZVCopyOnWriteBuffer& other) { buffer_ = other.buffer_; }

void ZVCopyOnWriteBuffer::AppendData(const ZVCopyOnWriteBuffer& other) {
  if (!other.buffer_) return;
  // When both share one block, or other is this buffer, the source lies in our own storage and the
  // call takes the path that holds the old block.
  AppendData(other.cdata(), other.size());
}

ZVCopyOnWriteBuffer ZVCopyOnWriteBuffer::clone(size_t capacity) const {
  ZVCopyOnWriteBuffer copy;
  const size_t cap = std::max(this->capacity(), capacity);
  if (size() == 0 && cap == 0) return copy;
  copy.buffer_ = std::make_shared<ZVBuffer>(cdata(), size(), cap);
  return copy;
}

ZVBuffer ZVCopyOnWriteBuffer::release() {
  ZVBuffer out;
  if (buffer_) {
    if (HeldAlone()) {
      // The moved-from ZVBuffer is seen by no one, as its only holder lets go of it below.
      out = std::move(*buffer_);
    } else {
      // The copy has a capacity equal to its size; spare room in the shared block is not carried
      // over.
      out = ZVBuffer(buffer_->cdata(), buffer_->size());
    }
    buffer_.reset();
  }
  return out;
}

}  // namespace zvmorvik
