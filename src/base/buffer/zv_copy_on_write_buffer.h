// Byte payload passed by value between threads and layers: copies share one
// ZVBuffer, and the first write through a copy whose storage is shared clones
// it, so passing a payload on costs one atomic count update and no byte copy.
// Copies may be used on different threads at once; one copy must not be used
// by two threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/buffer/zv_buffer.h"

namespace zvmorvik {

class ZVCopyOnWriteBuffer {
 public:
  ZVCopyOnWriteBuffer() = default;
  explicit ZVCopyOnWriteBuffer(size_t size);
  ZVCopyOnWriteBuffer(size_t size, size_t capacity);
  ZVCopyOnWriteBuffer(const void* data, size_t size);
  ZVCopyOnWriteBuffer(const void* data, size_t size, size_t capacity);
  ZVCopyOnWriteBuffer(const ZVCopyOnWriteBuffer& other) = default;
  ZVCopyOnWriteBuffer(ZVCopyOnWriteBuffer&& other) noexcept = default;
  ZVCopyOnWriteBuffer& operator=(const ZVCopyOnWriteBuffer& other) = default;
  ZVCopyOnWriteBuffer& operator=(ZVCopyOnWriteBuffer&& other) noexcept = default;
  ~ZVCopyOnWriteBuffer() = default;

  // Readers: never clone.
  const uint8_t* cdata() const { return buffer_ ? buffer_->cdata() : nullptr; }
  size_t size() const { return buffer_ ? buffer_->size() : 0; }
  size_t capacity() const { return buffer_ ? buffer_->capacity() : 0; }
  bool empty() const { return !buffer_ || buffer_->size() == 0; }
  // Needs storage and an index below size().
  const uint8_t& operator[](size_t index) const { return (*buffer_)[index]; }
  // True when both share one storage (both empty included); false when only
  // one has storage; else equal bytes.
  bool operator==(const ZVCopyOnWriteBuffer& other) const;
  bool operator!=(const ZVCopyOnWriteBuffer& other) const { return !(*this == other); }
  // True without storage, else the capacity is not 0.
  bool IsConsistent() const { return !buffer_ || buffer_->capacity() != 0; }

  // Writers: each first makes the storage its own.
  void SetData(const void* data, size_t size);
  void AppendData(const void* data, size_t size);
  void SetSize(size_t size);
  void EnsureCapacity(size_t capacity);
  void Clear();
  // Needs storage and an index below size().
  uint8_t& operator[](size_t index);
  // Writable storage (capacity() bytes) for a producer that fills a packet in
  // place and then calls SetSize; clones shared storage first. Null without
  // storage.
  uint8_t* data();

  // Shares the other's storage.
  void SetData(const ZVCopyOnWriteBuffer& other);
  // Appends the other's bytes (none when it has no storage).
  void AppendData(const ZVCopyOnWriteBuffer& other);

  // A private copy with capacity max(capacity(), capacity); no storage when
  // the size is 0 and that capacity is 0.
  ZVCopyOnWriteBuffer clone(size_t capacity) const;
  // Moves the storage out when held alone, copies it when shared; leaves this
  // buffer empty.
  ZVBuffer release();
  // Makes the storage private with at least `capacity` bytes.
  void CloneDataIfReferenced(size_t capacity);

  friend void swap(ZVCopyOnWriteBuffer& a, ZVCopyOnWriteBuffer& b) noexcept {
    a.buffer_.swap(b.buffer_);
  }

 private:
  bool HeldAlone() const { return buffer_.use_count() == 1; }

  std::shared_ptr<ZVBuffer> buffer_;
};

}  // namespace zvmorvik
