// ZVCAutoBuffer: an owning, growable byte buffer with a position, grown in
// multiples of a unit and zero-filled as it grows. Belongs to one thread at
// a time. When the allocator fails, the buffer keeps its old memory (the
// write that needed more is dropped or cut to the capacity it has).
#ifndef KIVO_BASE_LOGFILE_ZVC_AUTO_BUFFER_H_
#define KIVO_BASE_LOGFILE_ZVC_AUTO_BUFFER_H_

#include <cstddef>
#include <cstdint>

class ZVCAutoBuffer {
 public:
  enum TSeek { ESeekStart = 0, ESeekCur = 1, ESeekEnd = 2 };

  explicit ZVCAutoBuffer(size_t unit = 128);
  ~ZVCAutoBuffer();
  ZVCAutoBuffer(const ZVCAutoBuffer&) = delete;
  ZVCAutoBuffer& operator=(const ZVCAutoBuffer&) = delete;

  // Grows to position + n; with change_length the length becomes at least
  // position + n.
  void AllocWrite(size_t n, bool change_length = true);
  void AddCapacity(size_t n);

  // At the position; the position advances.
  void Write(const void* data, size_t n);
  // At pos; pos advances.
  void Write(int64_t& pos, const void* data, size_t n);
  // At pos; nothing moves.
  void Write(const int64_t& pos, const void* data, size_t n);
  // whence 0: at 0, 1: at the position, 2: at the length; position unchanged.
  void Write(TSeek whence, const void* data, size_t n);

  void Seek(int64_t offset, TSeek whence);
  void Length(int64_t pos, size_t len);

  size_t Read(void* out, size_t n);
  size_t Read(const int64_t& pos, void* out, size_t n) const;
  size_t Read(int64_t& pos, void* out, size_t n) const;
  size_t Read(ZVCAutoBuffer& to, size_t n);
  size_t Read(const int64_t& pos, ZVCAutoBuffer& to, size_t n) const;
  size_t Read(int64_t& pos, ZVCAutoBuffer& to, size_t n) const;

  // n > 0: shifts the content up by n and zeroes the first n bytes;
  // n <= 0: drops the first min(length, -n) bytes.
  void Move(int64_t n);

  void* Ptr(size_t offset = 0);
  const void* Ptr(size_t offset = 0) const;
  void* PosPtr();
  const void* PosPtr() const;
  int64_t Pos() const { return pos_; }
  size_t Length() const { return length_; }
  size_t PosLength() const { return length_ - static_cast<size_t>(pos_); }
  size_t Capacity() const { return capacity_; }

  // Hands the memory (and its length) to the caller, who frees it with
  // free(); the buffer is empty afterwards.
  void* Detach(size_t* len);
  void Reset();

 private:
  // Makes room for `size` bytes; false when the allocator failed.
  bool FitSize(size_t size);
  // Copies at `at`, growing as needed; returns the bytes copied.
  size_t CopyAt(size_t at, const void* data, size_t n);

  unsigned char* data_ = nullptr;
  int64_t pos_ = 0;
  size_t length_ = 0;
  size_t capacity_ = 0;
  size_t unit_;
};

#endif  // KIVO_BASE_LOGFILE_ZVC_AUTO_BUFFER_H_
