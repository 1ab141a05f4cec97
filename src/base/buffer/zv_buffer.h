// Growable owned byte array with a size and a capacity.
// Not synchronised: one thread at a time. The buffer owns its storage; a
// moved-from buffer holds none and may only be assigned to or destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zvmorvik {

class ZVBuffer {
 public:
  ZVBuffer();
  explicit ZVBuffer(size_t size);
  ZVBuffer(size_t size, size_t capacity);
  ZVBuffer(const void* data, size_t size);
  ZVBuffer(const void* data, size_t size, size_t capacity);
  ZVBuffer(ZVBuffer&& other) noexcept;
  ZVBuffer& operator=(ZVBuffer&& other) noexcept;
  ZVBuffer(const ZVBuffer&) = delete;
  ZVBuffer& operator=(const ZVBuffer&) = delete;
  virtual ~ZVBuffer();

  // The storage pointer (capacity usable bytes plus one terminating byte),
  // null when the buffer has no storage.
  virtual uint8_t* data();
  virtual const uint8_t* cdata() const;
  virtual size_t size() const;
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }

  // The byte at `index`, which must be below size().
  uint8_t& operator[](size_t index) { return data_[index]; }
  const uint8_t& operator[](size_t index) const { return data_[index]; }

  uint8_t* begin() { return data_.get(); }
  uint8_t* end() { return data_.get() + size_; }
  const uint8_t* cbegin() const { return data_.get(); }
  const uint8_t* cend() const { return data_.get() + size_; }

  // Equal sizes and equal bytes.
  bool operator==(const ZVBuffer& other) const;
  bool operator!=(const ZVBuffer& other) const { return !(*this == other); }

  // Replaces the bytes with a copy of `size` bytes (growing by half when needed).
  void SetData(const void* data, size_t size);
  // Adds a copy of `size` bytes after the current ones (growing by half).
  void AppendData(const void* data, size_t size);
  // Grows by half when needed, then sets the size. Bytes past the old size
  // read 0 when they are new storage; otherwise they keep what was there.
  virtual void SetSize(size_t size);
  // Grows to exactly `capacity` when the buffer is smaller.
  virtual void EnsureCapacity(size_t capacity);
  // Size 0; storage and capacity are kept.
  void Clear() { size_ = 0; }

  // Nothing when capacity() >= `capacity`; else new zero-filled storage of
  // `capacity` bytes, or max(capacity, old + old / 2) when `extra` is set,
  // receives the bytes in use.
  void EnsureCapacityWithHeadroom(size_t capacity, bool extra);

  // Storage is null only with capacity 0, and size <= capacity.
  bool IsConsistent() const;

  friend void swap(ZVBuffer& a, ZVBuffer& b) noexcept;

 private:
  size_t size_;
  size_t capacity_;
  std::unique_ptr<uint8_t[]> data_;
};

void swap(ZVBuffer& a, ZVBuffer& b) noexcept;

}  // namespace zvmorvik
