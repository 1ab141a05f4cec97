// ZVCPtrBuffer: a non-owning view of caller memory that the log formatter
// writes lines into. It never allocates or frees, and Write() never touches
// the last 16 bytes of the memory. Not thread-safe: one owner at a time.
#ifndef KIVO_BASE_LOG_ZVC_PTR_BUFFER_H_
#define KIVO_BASE_LOG_ZVC_PTR_BUFFER_H_

#include <cstddef>
#include <cstdint>

class ZVCPtrBuffer {
 public:
  ZVCPtrBuffer() = default;
  ZVCPtrBuffer(void* ptr, size_t len);
  ZVCPtrBuffer(void* ptr, size_t len, size_t max_len);

  // Copies min(n, MaxLength() - Pos() - 16) bytes at the position; the
  // position then moves by n, clamped to the length in use.
  void Write(const void* data, size_t n);
  // The same at `pos`; the position does not move.
  void Write(const void* data, size_t n, size_t pos);
  // Copies up to n unread bytes and advances the position; returns the count.
  size_t Read(void* out, size_t n);
  // Copies up to n bytes from `pos` without moving the position.
  size_t Read(void* out, size_t n, size_t pos) const;

  // whence 0: from the start, 1: from the position, 2: from the end; the
  // result is clamped to 0..Length().
  void Seek(int64_t offset, int whence);
  // Sets the length in use (at most MaxLength()) and the position (clamped).
  void Length(size_t pos, size_t len);

  void Attach(void* ptr, size_t len);
  void Attach(void* ptr, size_t len, size_t max_len);
  void Reset();

  void* Ptr() { return data_; }
  const void* Ptr() const { return data_; }
  void* PosPtr() { return data_ + pos_; }
  const void* PosPtr() const { return data_ + pos_; }
  size_t Pos() const { return pos_; }
  size_t Length() const { return length_; }
  size_t PosLength() const { return length_ - pos_; }
  size_t MaxLength() const { return max_length_; }

 private:
  static constexpr size_t kGuardBytes = 16;

  uint8_t* data_ = nullptr;
  size_t pos_ = 0;
  size_t length_ = 0;
  size_t max_length_ = 0;
};

#endif  // KIVO_BASE_LOG_ZVC_PTR_BUFFER_H_
