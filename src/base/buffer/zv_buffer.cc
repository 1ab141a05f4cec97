/*
 * Keeps a heap byte array whose used length and room are tracked apart, so that not every append
 * has to reallocate. SetData, AppendData, SetSize and EnsureCapacity get their room from
 * EnsureCapacityWithHeadroom, which puts a larger zero-filled block in place and carries over the
 * size_ bytes in use. The writers set the new size_ only once the room is there. A pointer taken
 * from data() or begin() dangles after growth.
 */
#include "base/buffer/zv_buffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace zvmorvik {
namespace {

// Zero-filled storage of capacity + 1 bytes (the extra byte keeps a text of
// `capacity` characters terminated); null for capacity 0.
std::unique_ptr<uint8_t[]> NewStorage(size_t capacity) {
  if (capacity == 0) return nullptr;
  return std::unique_ptr<uint8_t[]>(new uint8_t[capacity + 1]());
}

// True when [p, p + n) lies inside [base, base + span).
bool Inside(const void* p, size_t n, const uint8_t* base, size_t span) {
  if (base == nullptr || p == nullptr) return false;
  auto b = reinterpret_cast<uintptr_t>(base);
  auto q = reinterpret_cast<uintptr_t>(p);
  // Subtracting instead of forming q + n keeps a huge n from wrapping around. With base 100 and
  // span 11, p at 105 passes for n up to 6.
  return q >= b && q < b + span && n <= b + span - q;
}

}  // namespace

ZVBuffer::ZVBuffer() : size_(0), capacity_(0) {}

ZVBuffer::ZVBuffer(size_t size) : ZVBuffer(size, size) {}

// A capacity below size is raised to it: (10, 4) gives capacity 10. data_ is built from capacity_,
// so capacity_ must stay declared before it in the class.
ZVBuffer::ZVBuffer(size_t size, size_t capacity)
    : size_(size), capacity_(std::max(size, capacity)), data_(NewStorage(capacity_)) {}

ZVBuffer::ZVBuffer(const void* data, size_t size) : ZVBuffer(data, size, size) {}

ZVBuffer::ZVBuffer(const void* data, size_t size, size_t capacity)
    : ZVBuffer(size, capacity) {
  if (size > 0 && data != nullptr) std::memcpy(data_.get(), data, size);
}

ZVBuffer::ZVBuffer(ZVBuffer&& other) noexcept
    : size_(other.size_), capacity_(other.capacity_), data_(std::move(other.data_)) {
  other.size_ = 1;  // the moved-from mark that IsConsistent rejects
  other.capacity_ = 0;
}

ZVBuffer& ZVBuffer::operator=(ZVBuffer&& other) noexcept {
  if (this != &other) {
    size_ = other.size_;
    capacity_ = other.capacity_;
    data_ = std::move(other.data_);
    other.size_ = 1;
    other.capacity_ = 0;
  }
  return *this;
}

ZVBuffer::~ZVBuffer() = default;

uint8_t* ZVBuffer::data() { return data_.get(); }
const uint8_t* ZVBuffer::cdata() const { return data_.get(); }
size_t ZVBuffer::size() const { return size_; }

bool ZVBuffer::operator==(const ZVBuffer& other) const {
  if (size_ != other.size_) return false;
  if (size_ == 0 || data_.get() == other.data_.get()) return true;
  if (!data_ || !other.data_) return false;  // only a moved-from buffer
  return std::memcmp(data_.get(), other.data_.get(), size_) == 0;
}

void ZVBuffer::SetData(const void* data, size_t size) {
  // copy has storage of its own, so the nested call fails this test and goes no deeper.
  if (capacity_ < size && Inside(data, size, data_.get(), capacity_ + 1)) {
    // Our own bytes while growing: growth frees the old storage.
    ZVBuffer copy(data, size);
    SetData(copy.cdata(), size);
    return;
  }
  // With size_ at 0, growth copies none of the bytes about to be replaced.
  size_ = 0;
  EnsureCapacityWithHeadroom(size, true);
  // Without growth the source may overlap the storage, which memmove allows and memcpy does not.
  if (size > 0 && data != nullptr) std::memmove(data_.get(), data, size);
  size_ = size;
}

void ZVBuffer::AppendData(const void* data, size_t size) {
  if (size == 0 || data == nullptr) return;
  if (capacity_ < size_ + size && Inside(data, size, data_.get(), capacity_ + 1)) {
    // Appending our own bytes while growing: growth frees the old storage.
    ZVBuffer copy(data, size);
    AppendData(copy.cdata(), size);
    return;
  }
  EnsureCapacityWithHeadroom(size_ + size, true);
  std::memmove(data_.get() + size_, data, size);
  size_ += size;
}

void ZVBuffer::SetSize(size_t size) {
  EnsureCapacityWithHeadroom(size, true);
  size_ = size;
}

void ZVBuffer::EnsureCapacity(size_t capacity) { EnsureCapacityWithHeadroom(capacity, false); }

void ZVBuffer::EnsureCapacityWithHeadroom(size_t capacity, bool extra) {
  if (capacity_ >= capacity) return;
  // From capacity 100 with extra set, a request for 110 gives 150 and one for 200 gives 200;
  // without extra, 110 gives 110.
  const size_t grown = extra ? std::max(capacity, capacity_ + capacity_ / 2) : capacity;
  std::unique_ptr<uint8_t[]> storage = NewStorage(grown);
  if (size_ > 0 && data_) std::memcpy(storage.get(), data_.get(), size_);
  data_ = std::move(storage);
  capacity_ = grown;
}

// A moved-from buffer passes the first test with capacity 0, but its size of 1 fails the second.
bool ZVBuffer::IsConsistent() const {
  return (data_ != nullptr || capacity_ == 0) && size_ <= capacity_;
}

void swap(ZVBuffer& a, ZVBuffer& b) noexcept {
  using std::swap;
  swap(a.size_, b.size_);
  swap(a.capacity_, b.capacity_);
  swap(a.data_, b.data_);
}

}  // namespace zvmorvik
