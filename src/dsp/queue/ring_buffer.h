// Element ring buffer (far-end buffering of the adaptive echo core). Created,
// initialised, used and freed by one owner on one thread. The whole capacity is
// usable; reads that wrap are copied into the caller's scratch.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef struct MORVIK_UlmaWebRtc_RingBuffer {
  uint64_t read_pos;       // elements
  uint64_t write_pos;      // elements
  uint64_t element_count;  // capacity
  uint64_t element_size;   // bytes
  int32_t rw_wrap;         // 0 same lap, 1 write has wrapped and read has not
  char* data;
} MORVIK_UlmaWebRtc_RingBuffer;

// Allocates record and data; -1 for a null handle, a zero or overflowing size
// or a failed allocation (nothing stays allocated), else 0. Call Init before use.
int32_t MORVIK_UlmaWebRtc_CreateBuffer(MORVIK_UlmaWebRtc_RingBuffer** handle, size_t element_count,
                                       size_t element_size);
// Empties the buffer and zeroes the data; -1 for null, else 0.
int32_t MORVIK_UlmaWebRtc_InitBuffer(MORVIK_UlmaWebRtc_RingBuffer* buffer);
// Frees data and record; -1 for null, else 0.
int32_t MORVIK_UlmaWebRtc_FreeBuffer(MORVIK_UlmaWebRtc_RingBuffer* buffer);
// Writes min(count, free) elements; returns the number written.
size_t MORVIK_UlmaWebRtc_WriteBuffer(MORVIK_UlmaWebRtc_RingBuffer* buffer, const void* data,
                                     size_t count);
// Reads min(count, readable) elements: *data_ptr points into the buffer when
// they are contiguous, else at `scratch` (count × element size bytes) holding
// them in order. Returns the number read (0 when any argument is null).
size_t MORVIK_UlmaWebRtc_ReadBuffer(MORVIK_UlmaWebRtc_RingBuffer* buffer, void** data_ptr,
                                    void* scratch, size_t count);
// Moves the read position by count, clamped to -free .. readable; returns the
// amount moved.
int32_t MORVIK_UlmaWebRtc_MoveReadPtr(MORVIK_UlmaWebRtc_RingBuffer* buffer, int32_t count);
size_t MORVIK_UlmaWebRtc_available_read(const MORVIK_UlmaWebRtc_RingBuffer* buffer);
size_t MORVIK_UlmaWebRtc_available_write(const MORVIK_UlmaWebRtc_RingBuffer* buffer);

}  // extern "C"
