/*
 * Owns the zeroed block behind one PaUtil ring and shields that ring from bad calls. The
 * constructor settles usable_ once, and the data methods test it before touching the header, whose
 * masks mean something only after a successful set-up.
 */
#include "audio/processing/ring_buffer.h"

#include <cstdlib>

#include "base/log/zvc_log.h"

namespace zvmorvik::audio {

void* MORVIK_CreateBuffer(int32_t count, int32_t size) {
  if (count <= 0 || size <= 0) return nullptr;
  void* memory = calloc(static_cast<size_t>(count), static_cast<size_t>(size));
  if (memory == nullptr) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "calloc memory error with size:%d",
            static_cast<int>(static_cast<int64_t>(count) * size));
  }
  return memory;
}

RingBuffer::RingBuffer(int32_t size) : size_(size) {
  data_ = static_cast<char*>(MORVIK_CreateBuffer(1, size));
  // An element size of 1 makes the ring's counts bytes. A size of 12 gets its block but fails
  // here, and the destructor still frees it.
  usable_ = data_ != nullptr && PaUtil_InitializeRingBuffer(&header_, 1, size, data_) == 0;
}

RingBuffer::~RingBuffer() { free(data_); }

int32_t RingBuffer::WriteData(const void* bytes, int32_t n) {
  if (!usable_ || bytes == nullptr || n < 1) return 0;
  return PaUtil_WriteRingBuffer(&header_, bytes, n);
}

int32_t RingBuffer::ReadData(void* bytes, int32_t n) {
  if (!usable_ || bytes == nullptr || n < 1) return 0;
  return PaUtil_ReadRingBuffer(&header_, bytes, n);
}

int32_t RingBuffer::GetReadAvailable() const {
  if (!usable_) return 0;
  return PaUtil_GetRingBufferReadAvailable(&header_);
}

}  // namespace zvmorvik::audio
