/*
 * Elements are copied in at the write position and handed out by pointer at the read position.
 * Both positions run from 0 to element_count inclusive, and rw_wrap tells whether the writer is
 * one lap ahead; that flag separates a full ring from an empty one when the positions are equal. A
 * buffer is created, initialised, written and read, then freed. Reads advance through
 * ZVCWebRtc_MoveReadPtr, which can also step back over elements read before.
 */
#include "audio/engine/zvc_webrtc_ring_buffer.h"

#include <cstdlib>
#include <cstring>

namespace zvmorvik {
namespace {

constexpr int32_t kSameWrap = 0;
constexpr int32_t kDiffWrap = 1;

// Guards the product: a wrapped size_t would allocate too little for the stated element count.
bool Bytes(size_t count, size_t size, size_t* out) {
  if (size != 0 && count > SIZE_MAX / size) return false;
  *out = count * size;
  return true;
}

size_t Readable(const ZVCWebRtc_RingBuffer* b) {
  // On the same lap the writer is at or ahead of the reader. One lap ahead, the data is the tail
  // plus the front: with 10 elements, read 8 and write 3 give 10 - 8 + 3 = 5.
  return b->rw_wrap == kSameWrap ? b->write_pos - b->read_pos
                                 : b->element_count - b->read_pos + b->write_pos;
}

}  // namespace

int ZVCWebRtc_CreateBuffer(ZVCWebRtc_RingBuffer** handle, size_t element_count, size_t element_size) {
  if (handle == nullptr) return -1;
  *handle = nullptr;
  size_t bytes = 0;
  if (element_count == 0 || element_size == 0 || !Bytes(element_count, element_size, &bytes)) return -1;
  // calloc leaves join_buffer null, so realloc and free accept it even if no read has spanned the
  // end.
  auto* b = static_cast<ZVCWebRtc_RingBuffer*>(calloc(1, sizeof(ZVCWebRtc_RingBuffer)));
  if (b == nullptr) return -1;
  b->data = static_cast<uint8_t*>(malloc(bytes));
  if (b->data == nullptr) {
    free(b);
    return -1;
  }
  b->element_count = element_count;
  b->element_size = element_size;
  *handle = b;
  return 0;
}

int ZVCWebRtc_InitBuffer(ZVCWebRtc_RingBuffer* b) {
  if (b == nullptr) return -1;
  b->read_pos = 0;
  b->write_pos = 0;
  b->rw_wrap = kSameWrap;
  b->readable_cache = 0;
  memset(b->data, 0, b->element_count * b->element_size);
  return 0;
}

int ZVCWebRtc_AdjustBufferSize(ZVCWebRtc_RingBuffer* b, size_t element_count, size_t element_size) {
  if (b == nullptr) return -1;
  size_t bytes = 0;
  if (element_count == 0 || element_size == 0 || !Bytes(element_count, element_size, &bytes)) return -1;
  auto* fresh = static_cast<uint8_t*>(realloc(b->data, bytes));
  if (fresh == nullptr) return -1;  // the old storage is still valid and kept
  b->data = fresh;
  b->element_count = element_count;
  b->element_size = element_size;
  return 0;
}

int ZVCWebRtc_FreeBuffer(ZVCWebRtc_RingBuffer* b) {
  if (b == nullptr) return -1;
  free(b->data);
  free(b->join_buffer);
  free(b);
  return 0;
}

size_t ZVCWebRtc_ReadBuffer(ZVCWebRtc_RingBuffer* b, void** data_ptr, void* /*spare*/, size_t count) {
  if (b == nullptr || data_ptr == nullptr) return 0;
  const size_t readable = Readable(b);
  const size_t n = count < readable ? count : readable;
  if (n == 0) {
    *data_ptr = b->data + b->read_pos * b->element_size;
    return 0;
  }
  // Elements left before the end of the storage; 0 when the reader stands at element_count, which
  // sends the read through the join buffer.
  const size_t margin = b->element_count - b->read_pos;
  if (n <= margin) {
    *data_ptr = b->data + b->read_pos * b->element_size;
  } else {
    if (b->join_buffer == nullptr || b->join_buffer_size < count) {
      size_t bytes = 0;
      if (!Bytes(count, b->element_size, &bytes)) return 0;
      auto* join = static_cast<uint8_t*>(realloc(b->join_buffer, bytes));
      // Leaves before the read position moves, so the data stays readable.
      if (join == nullptr) return 0;
      b->join_buffer = join;
      b->join_buffer_size = count;
    }
    const size_t first = margin * b->element_size;
    memcpy(b->join_buffer, b->data + b->read_pos * b->element_size, first);
    memcpy(b->join_buffer + first, b->data, (n - margin) * b->element_size);
    *data_ptr = b->join_buffer;
  }
  ZVCWebRtc_MoveReadPtr(b, static_cast<int>(n));
  return n;
}

int ZVCWebRtc_MoveReadPtr(ZVCWebRtc_RingBuffer* b, int count) {
  if (b == nullptr) return 0;
  const int64_t readable = static_cast<int64_t>(Readable(b));
  const int64_t free_count = static_cast<int64_t>(b->element_count) - readable;
  int64_t move = count;
  if (move > readable) move = readable;
  if (move < -free_count) move = -free_count;
  int64_t pos = static_cast<int64_t>(b->read_pos) + move;
  const int64_t size = static_cast<int64_t>(b->element_count);
  // Strictly greater: a reader that lands exactly on the end stays there, flag unchanged, and
  // wraps on its next step forward. With 10 elements, 8 + 5 = 13 becomes 3.
  if (pos > size) {
    pos -= size;
    b->rw_wrap = kSameWrap;
  }
  // Stepping back past the start puts the reader on the previous lap, so the writer is now one lap
  // ahead.
  if (pos < 0) {
    pos += size;
    b->rw_wrap = kDiffWrap;
  }
  b->read_pos = static_cast<size_t>(pos);
  b->readable_cache = Readable(b);
  return static_cast<int>(move);
}

size_t ZVCWebRtc_WriteBuffer(ZVCWebRtc_RingBuffer* b, const void* data, size_t count) {
  if (b == nullptr || data == nullptr) return 0;
  const size_t free_count = b->element_count - Readable(b);
  const size_t n = count < free_count ? count : free_count;
  const auto* src = static_cast<const uint8_t*>(data);
  size_t left = n;
  const size_t margin = b->element_count - b->write_pos;
  // Fill the tail, then go on from the front: 6 elements at position 8 of 10 put 2 in the tail and
  // 4 at the front.
  if (left > margin) {
    memcpy(b->data + b->write_pos * b->element_size, src, margin * b->element_size);
    src += margin * b->element_size;
    left -= margin;
    b->write_pos = 0;
    b->rw_wrap = kDiffWrap;
  }
  memcpy(b->data + b->write_pos * b->element_size, src, left * b->element_size);
  b->write_pos += left;
  b->readable_cache = Readable(b);
  return n;
}

size_t ZVCWebRtc_available_read(const ZVCWebRtc_RingBuffer* b) { return b == nullptr ? 0 : Readable(b); }

size_t ZVCWebRtc_available_write(const ZVCWebRtc_RingBuffer* b) {
  return b == nullptr ? 0 : b->element_count - Readable(b);
}

uint32_t ZVCWebRtc_get_read_pos(const ZVCWebRtc_RingBuffer* b) {
  return b == nullptr ? 0 : static_cast<uint32_t>(b->read_pos);
}

uint32_t ZVCWebRtc_get_write_pos(const ZVCWebRtc_RingBuffer* b) {
  return b == nullptr ? 0 : static_cast<uint32_t>(b->write_pos);
}

}  // namespace zvmorvik
