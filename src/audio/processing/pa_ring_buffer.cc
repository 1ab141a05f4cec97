/*
 * Moves elements in and out of a power-of-two ring kept in a caller's block.
 * PaUtil_WriteRingBuffer and PaUtil_ReadRingBuffer follow one path: clamp the request to what is
 * available, have Regions split it into at most two contiguous pieces, copy them, then advance
 * that side's index. A caller can also take the regions, work on the block in place and advance
 * the index itself. PaUtil_InitializeRingBuffer must succeed first, since the rest relies on its
 * masks.
 */
#include "audio/processing/pa_ring_buffer.h"

#include <cstring>

namespace zvmorvik::audio {

int32_t PaUtil_InitializeRingBuffer(PaUtilRingHeader* ring, int32_t element_size, int32_t element_count,
                                    void* data) {
  // A power of two shares no bit with the number below it: 8 & 7 is 0, while 12 & 11 is 8 and is
  // refused.
  if (ring == nullptr || element_count <= 0 || ((element_count - 1) & element_count) != 0) return -1;
  ring->element_count = element_count;
  ring->data = static_cast<char*>(data);
  PaUtil_FlushRingBuffer(ring);
  ring->wide_mask = element_count * 2 - 1;
  ring->narrow_mask = element_count - 1;
  ring->element_size = element_size;
  return 0;
}

// Stores both indices, one of which belongs to the other thread, so neither side may be active
// during the call.
void PaUtil_FlushRingBuffer(PaUtilRingHeader* ring) {
  ring->write_index.store(0);
  ring->read_index.store(0);
}

int32_t PaUtil_GetRingBufferReadAvailable(const PaUtilRingHeader* ring) {
  // The mask also corrects a wrapped difference: with 8 elements, write 2 and read 12 give -10 &
  // 15 = 6 readable.
  return (ring->write_index.load() - ring->read_index.load()) & ring->wide_mask;
}

int32_t PaUtil_GetRingBufferWriteAvailable(const PaUtilRingHeader* ring) {
  return ring->element_count - PaUtil_GetRingBufferReadAvailable(ring);
}

namespace {

// In a ring of 8, write 13 and read 11 leave 6 free: from position 5, 3 elements fit before the
// end and the other 3 start at the front.
int32_t Regions(PaUtilRingHeader* ring, int32_t index, int32_t count, void** data_ptr1, int32_t* size_ptr1,
                void** data_ptr2, int32_t* size_ptr2) {
  const int32_t position = index & ring->narrow_mask;
  if (position + count > ring->element_count) {
    const int32_t first = ring->element_count - position;
    *data_ptr1 = ring->data + position * ring->element_size;
    *size_ptr1 = first;
    *data_ptr2 = ring->data;
    *size_ptr2 = count - first;
  } else {
    *data_ptr1 = ring->data + position * ring->element_size;
    *size_ptr1 = count;
    *data_ptr2 = nullptr;
    *size_ptr2 = 0;
  }
  return count;
}

}  // namespace

int32_t PaUtil_GetRingBufferWriteRegions(PaUtilRingHeader* ring, int32_t element_count, void** data_ptr1,
                                         int32_t* size_ptr1, void** data_ptr2, int32_t* size_ptr2) {
  const int32_t available = PaUtil_GetRingBufferWriteAvailable(ring);
  // Only the upper bound is clamped, so the count must not be negative. A reader running meanwhile
  // can only add free space, so the figure stays good for the writer.
  if (element_count > available) element_count = available;
  return Regions(ring, ring->write_index.load(), element_count, data_ptr1, size_ptr1, data_ptr2, size_ptr2);
}

int32_t PaUtil_AdvanceRingBufferWriteIndex(PaUtilRingHeader* ring, int32_t element_count) {
  const int32_t next = (ring->write_index.load() + element_count) & ring->wide_mask;
  ring->write_index.store(next);
  return next;
}

int32_t PaUtil_GetRingBufferReadRegions(PaUtilRingHeader* ring, int32_t element_count, void** data_ptr1,
                                        int32_t* size_ptr1, void** data_ptr2, int32_t* size_ptr2) {
  const int32_t available = PaUtil_GetRingBufferReadAvailable(ring);
  if (element_count > available) element_count = available;
  return Regions(ring, ring->read_index.load(), element_count, data_ptr1, size_ptr1, data_ptr2, size_ptr2);
}

int32_t PaUtil_AdvanceRingBufferReadIndex(PaUtilRingHeader* ring, int32_t element_count) {
  const int32_t next = (ring->read_index.load() + element_count) & ring->wide_mask;
  ring->read_index.store(next);
  return next;
}

int32_t PaUtil_WriteRingBuffer(PaUtilRingHeader* ring, const void* data, int32_t element_count) {
  void* first = nullptr;
  void* second = nullptr;
  int32_t first_size = 0;
  int32_t second_size = 0;
  const int32_t count =
      PaUtil_GetRingBufferWriteRegions(ring, element_count, &first, &first_size, &second, &second_size);
  const char* bytes = static_cast<const char*>(data);
  std::memcpy(first, bytes, static_cast<size_t>(first_size) * ring->element_size);
  if (second_size > 0) {
    std::memcpy(second, bytes + static_cast<size_t>(first_size) * ring->element_size,
                static_cast<size_t>(second_size) * ring->element_size);
  }
  // Advances by the clamped count, not the requested one, as nothing beyond it was copied.
  PaUtil_AdvanceRingBufferWriteIndex(ring, count);
  return count;
}

int32_t PaUtil_ReadRingBuffer(PaUtilRingHeader* ring, void* data, int32_t element_count) {
  void* first = nullptr;
  void* second = nullptr;
  int32_t first_size = 0;
  int32_t second_size = 0;
  const int32_t count =
      PaUtil_GetRingBufferReadRegions(ring, element_count, &first, &first_size, &second, &second_size);
  char* bytes = static_cast<char*>(data);
  std::memcpy(bytes, first, static_cast<size_t>(first_size) * ring->element_size);
  if (second_size > 0) {
    std::memcpy(bytes + static_cast<size_t>(first_size) * ring->element_size, second,
                static_cast<size_t>(second_size) * ring->element_size);
  }
  // Moving read_index hands these slots back to the writer, so it has to wait until the copies out
  // are done.
  PaUtil_AdvanceRingBufferReadIndex(ring, count);
  return count;
}

}  // namespace zvmorvik::audio
