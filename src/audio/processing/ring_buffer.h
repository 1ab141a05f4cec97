// RingBuffer: a byte ring for one writer thread and one reader thread
// without locks, over the PaUtil ring functions. The size must be a power of
// two; any other size leaves the ring unusable: its reads and writes then
// move nothing and return 0.
#pragma once

#include <cstdint>

#include "audio/processing/pa_ring_buffer.h"

namespace zvmorvik::audio {

// Zero-filled memory for count × size bytes (free with free()); null when
// either is 0 or memory cannot be had (logged).
void* MORVIK_CreateBuffer(int32_t count, int32_t size);

class RingBuffer {
 public:
  explicit RingBuffer(int32_t size);
  virtual ~RingBuffer();
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  // Writer thread: copies min(n, free bytes); returns the count (0 for a
  // null pointer or n < 1).
  int32_t WriteData(const void* bytes, int32_t n);
  // Reader thread: copies min(n, readable bytes); returns the count.
  int32_t ReadData(void* bytes, int32_t n);
  int32_t GetReadAvailable() const;

  bool usable() const { return usable_; }
  const PaUtilRingHeader& header() const { return header_; }

 private:
  PaUtilRingHeader header_;
  char* data_ = nullptr;
  int32_t size_ = 0;
  bool usable_ = false;
};

}  // namespace zvmorvik::audio
