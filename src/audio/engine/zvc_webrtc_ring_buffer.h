// ZVCWebRtc_ ring buffer: a fixed-size element ring that never overwrites
// unread data (writes are cut to the free space, reads to the readable
// data). A read that spans the end of the storage is returned as one block
// through a join buffer. Not synchronised: the owner serialises access.
// Functions given a null handle return -1 (0 for the counting ones).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zvmorvik {

struct ZVCWebRtc_RingBuffer {
  size_t read_pos;
  size_t write_pos;
  size_t element_count;
  size_t element_size;
  int32_t rw_wrap;  // 0 same wrap, 1 the writer has wrapped past the end
  uint8_t* data;
  uint8_t* join_buffer;  // null until a read spans the end
  size_t join_buffer_size;  // in elements
  size_t readable_cache;    // readable elements after the last read, move or write
};

// Allocates the record and element_count * element_size bytes; 0 or -1. The
// positions are set by ZVCWebRtc_InitBuffer, which must follow.
int ZVCWebRtc_CreateBuffer(ZVCWebRtc_RingBuffer** handle, size_t element_count, size_t element_size);
// Positions 0, same wrap, data zero-filled; 0.
int ZVCWebRtc_InitBuffer(ZVCWebRtc_RingBuffer* handle);
// Resizes the storage keeping its bytes and the positions; 0. When memory
// cannot be had, -1 and the buffer stays as it was. The caller re-initialises
// or refills the buffer when the old contents do not fit the new layout.
int ZVCWebRtc_AdjustBufferSize(ZVCWebRtc_RingBuffer* handle, size_t element_count, size_t element_size);
// Frees storage, join buffer and record; 0.
int ZVCWebRtc_FreeBuffer(ZVCWebRtc_RingBuffer* handle);
// Reads up to `count` elements: *data_ptr points at them, inside the ring or
// in the join buffer, valid until the next read or write. Returns the count
// read (0 for a null data_ptr, or when the join buffer cannot be had).
// `spare` is not used.
size_t ZVCWebRtc_ReadBuffer(ZVCWebRtc_RingBuffer* handle, void** data_ptr, void* spare, size_t count);
// Moves the read position by `count`, clamped to [-free, readable] (negative
// moves back over data already read); returns the distance moved.
int ZVCWebRtc_MoveReadPtr(ZVCWebRtc_RingBuffer* handle, int count);
// Writes up to the free elements of `count`; returns the count written (0 for
// null data).
size_t ZVCWebRtc_WriteBuffer(ZVCWebRtc_RingBuffer* handle, const void* data, size_t count);
size_t ZVCWebRtc_available_read(const ZVCWebRtc_RingBuffer* handle);
size_t ZVCWebRtc_available_write(const ZVCWebRtc_RingBuffer* handle);
uint32_t ZVCWebRtc_get_read_pos(const ZVCWebRtc_RingBuffer* handle);
uint32_t ZVCWebRtc_get_write_pos(const ZVCWebRtc_RingBuffer* handle);

}  // namespace zvmorvik
