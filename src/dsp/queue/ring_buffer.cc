#include "dsp/queue/ring_buffer.h"

#include <cstdlib>
#include <cstring>

namespace {

enum Wrap : int32_t { kSameWrap = 0, kDiffWrap = 1 };

char* At(const MORVIK_UlmaWebRtc_RingBuffer* b, uint64_t element) {
  return b->data + element * b->element_size;
}

}  // namespace

extern "C" {

int32_t MORVIK_UlmaWebRtc_CreateBuffer(MORVIK_UlmaWebRtc_RingBuffer** handle, size_t element_count,
                                       size_t element_size) {
  if (handle == nullptr) return -1;
  size_t bytes = 0;
  // Refuse sizes whose byte count would wrap (and an element count the signed
  // read-pointer moves cannot address).
  if (element_count == 0 || element_size == 0 || element_count > INT32_MAX ||
      __builtin_mul_overflow(element_count, element_size, &bytes)) {
    return -1;
  }
  auto* b = static_cast<MORVIK_UlmaWebRtc_RingBuffer*>(std::calloc(1, sizeof(MORVIK_UlmaWebRtc_RingBuffer)));
  if (b == nullptr) return -1;
  b->data = static_cast<char*>(std::malloc(bytes));
  if (b->data == nullptr) {
    std::free(b);
    return -1;
  }
  b->element_count = element_count;
  b->element_size = element_size;
  *handle = b;
  return 0;
}

int32_t MORVIK_UlmaWebRtc_InitBuffer(MORVIK_UlmaWebRtc_RingBuffer* b) {
  if (b == nullptr) return -1;
  b->read_pos = 0;
  b->write_pos = 0;
  b->rw_wrap = kSameWrap;
  std::memset(b->data, 0, b->element_count * b->element_size);
  return 0;
}

int32_t MORVIK_UlmaWebRtc_FreeBuffer(MORVIK_UlmaWebRtc_RingBuffer* b) {
  if (b == nullptr) return -1;
  std::free(b->data);
  std::free(b);
  return 0;
}

size_t MORVIK_UlmaWebRtc_available_read(const MORVIK_UlmaWebRtc_RingBuffer* b) {
  if (b == nullptr) return 0;
  if (b->rw_wrap == kSameWrap) return b->write_pos - b->read_pos;
  return b->element_count - b->read_pos + b->write_pos;
}

size_t MORVIK_UlmaWebRtc_available_write(const MORVIK_UlmaWebRtc_RingBuffer* b) {
  if (b == nullptr) return 0;
  return b->element_count - MORVIK_UlmaWebRtc_available_read(b);
}

size_t MORVIK_UlmaWebRtc_WriteBuffer(MORVIK_UlmaWebRtc_RingBuffer* b, const void* data, size_t count) {
  if (b == nullptr || data == nullptr) return 0;
  const size_t free_elements = MORVIK_UlmaWebRtc_available_write(b);
  const size_t n = count < free_elements ? count : free_elements;
  const char* src = static_cast<const char*>(data);
  size_t remaining = n;
  const uint64_t margin = b->element_count - b->write_pos;
  if (n > margin) {
    std::memcpy(At(b, b->write_pos), src, margin * b->element_size);
    b->write_pos = 0;
    b->rw_wrap = kDiffWrap;
    src += margin * b->element_size;
    remaining = n - margin;
  }
  std::memcpy(At(b, b->write_pos), src, remaining * b->element_size);
  b->write_pos += remaining;
  return n;
}

size_t MORVIK_UlmaWebRtc_ReadBuffer(MORVIK_UlmaWebRtc_RingBuffer* b, void** data_ptr, void* scratch,
                                    size_t count) {
  if (b == nullptr || data_ptr == nullptr || scratch == nullptr) return 0;
  const size_t readable = MORVIK_UlmaWebRtc_available_read(b);
  const size_t n = count < readable ? count : readable;
  const uint64_t margin = b->element_count - b->read_pos;
  if (n > margin) {
    char* dst = static_cast<char*>(scratch);
    std::memcpy(dst, At(b, b->read_pos), margin * b->element_size);
    std::memcpy(dst + margin * b->element_size, b->data, (n - margin) * b->element_size);
    *data_ptr = scratch;
  } else {
    *data_ptr = At(b, b->read_pos);
  }
  MORVIK_UlmaWebRtc_MoveReadPtr(b, static_cast<int32_t>(n));
  return n;
}

int32_t MORVIK_UlmaWebRtc_MoveReadPtr(MORVIK_UlmaWebRtc_RingBuffer* b, int32_t count) {
  if (b == nullptr) return 0;
  const int64_t free_elements = static_cast<int64_t>(MORVIK_UlmaWebRtc_available_write(b));
  const int64_t readable = static_cast<int64_t>(MORVIK_UlmaWebRtc_available_read(b));
  int64_t moved = count;
  if (moved > readable) moved = readable;
  if (moved < -free_elements) moved = -free_elements;
  int64_t pos = static_cast<int64_t>(b->read_pos) + moved;
  const int64_t size = static_cast<int64_t>(b->element_count);
  if (pos > size) {
    pos -= size;
    b->rw_wrap = kSameWrap;
  }
  if (pos < 0) {
    pos += size;
    b->rw_wrap = kDiffWrap;
  }
  b->read_pos = static_cast<uint64_t>(pos);
  return static_cast<int32_t>(moved);
}

}  // extern "C"
