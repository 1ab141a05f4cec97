// Reader and writer of big-endian integers and byte runs, over its own
// growable storage or over caller memory (initReader / initWriter).
// Not synchronised. Borrowed caller memory is never reallocated or freed: a
// write that does not fit it fails (returns false and sets failed()), so the
// caller can drop the packet instead of sending a cut one.
#pragma once

#include <cstdint>
#include <memory>

class ZVCBuffer {
 public:
  ZVCBuffer();
  // Owned storage of capacity + 1 bytes.
  explicit ZVCBuffer(uint32_t capacity);
  // As assign(data, size).
  ZVCBuffer(const void* data, uint32_t size);
  ZVCBuffer(const ZVCBuffer& other);
  // Takes the storage and the unread bytes; the source is left without storage.
  ZVCBuffer(ZVCBuffer&& other) noexcept;
  // An owned copy of the other's unread bytes.
  ZVCBuffer& operator=(const ZVCBuffer& other);
  ZVCBuffer& operator=(ZVCBuffer&& other) noexcept;
  virtual ~ZVCBuffer();

  // All fields 0 without freeing anything.
  void init();
  // Frees owned storage, all fields 0.
  void clear();
  // Owned copy of `size` bytes (plus a terminating 0); empty for null or 0.
  void assign(const void* data, uint32_t size);
  // Reads the caller's `size` bytes in place (borrowed).
  void initReader(const void* data, uint32_t size);
  // Writes into the caller's `capacity` bytes (borrowed). Owned storage the
  // buffer held before is freed first.
  void initWriter(void* data, uint32_t capacity);

  // Writers append after the unread bytes. Owned storage grows; borrowed
  // storage does not, and a write that does not fit writes nothing, returns
  // false and sets failed().
  bool writeUint8(uint8_t value);
  bool writeUint16(uint16_t value);
  bool writeUint32(uint32_t value);
  bool writeUint64(uint64_t value);
  // Nothing (and true) for null data or size 0.
  bool writeBytes(const void* data, uint32_t size);
  // Reserves `size` bytes whose content is left as it is.
  bool writeSkip(uint32_t size);
  // True once a write did not fit borrowed storage (until init/clear/assign/initWriter).
  bool failed() const { return failed_; }

  // Readers take bytes from the read position. Integer readers return 0 and
  // consume nothing when fewer bytes than their width are left.
  uint8_t readUint8();
  uint16_t readUint16();
  uint32_t readUint32();
  uint64_t readUint64();
  // A new owned buffer holding min(size, size()) bytes.
  std::unique_ptr<ZVCBuffer> readBytes(uint32_t size);
  // Assigns min(size, size()) bytes to `target` and returns it.
  ZVCBuffer& readBytes(uint32_t size, ZVCBuffer& target);
  // Skips up to `size` unread bytes (never past the last one).
  void next(uint32_t size);

  // The first unread byte.
  uint8_t* getBuffer() { return data_ + position_; }
  const uint8_t* getBuffer() const { return data_ + position_; }
  // Unread bytes.
  uint32_t size() const { return size_; }
  // Room left for writing before growth.
  uint32_t cap() const { return capacity_ - position_ - size_; }
  // Makes room for `size` unread bytes. Owned storage grows to 2 * size when
  // capacity - position <= size; borrowed storage fails (false) when the bytes
  // do not fit it.
  bool resize(uint32_t size);

  static void uint16_to_bytes(uint16_t value, uint8_t* out);
  static void uint32_to_bytes(uint32_t value, uint8_t* out);
  static void uint64_to_bytes(uint64_t value, uint8_t* out);
  static uint16_t bytes_to_uint16(const uint8_t* in);
  static uint32_t bytes_to_uint32(const uint8_t* in);
  static uint64_t bytes_to_uint64(const uint8_t* in);

 private:
  // Room for `width` more bytes after the unread ones.
  bool Reserve(uint64_t width);
  void FreeOwned();

  uint8_t* data_;
  uint32_t size_;
  uint32_t position_;
  uint32_t capacity_;
  bool borrowed_;
  bool failed_ = false;
};
