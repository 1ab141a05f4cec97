// A lock-free byte ring for one writer thread and one reader thread. The
// indices run over twice the element count so that a full ring (write -
// read = element_count) differs from an empty one (write == read); an
// index's position in the block is index AND narrow_mask. The writer changes
// only write_index and the reader only read_index; each index is published
// with a sequentially consistent store after the data copy and read with a
// sequentially consistent load, which orders the copies on both sides.
// None of the functions allocates or locks.
#pragma once

#include <atomic>
#include <cstdint>

namespace zvmorvik::audio {

struct PaUtilRingHeader {
  int32_t element_count = 0;
  std::atomic<int32_t> write_index{0};
  std::atomic<int32_t> read_index{0};
  int32_t wide_mask = 0;
  int32_t narrow_mask = 0;
  int32_t element_size = 0;
  char* data = nullptr;  // not owned
};

// -1 when element_count is not a power of two (the ring is left as it was).
int32_t PaUtil_InitializeRingBuffer(PaUtilRingHeader* ring, int32_t element_size, int32_t element_count,
                                    void* data);
void PaUtil_FlushRingBuffer(PaUtilRingHeader* ring);
int32_t PaUtil_GetRingBufferReadAvailable(const PaUtilRingHeader* ring);
int32_t PaUtil_GetRingBufferWriteAvailable(const PaUtilRingHeader* ring);
int32_t PaUtil_GetRingBufferWriteRegions(PaUtilRingHeader* ring, int32_t element_count, void** data_ptr1,
                                         int32_t* size_ptr1, void** data_ptr2, int32_t* size_ptr2);
int32_t PaUtil_AdvanceRingBufferWriteIndex(PaUtilRingHeader* ring, int32_t element_count);
int32_t PaUtil_GetRingBufferReadRegions(PaUtilRingHeader* ring, int32_t element_count, void** data_ptr1,
                                        int32_t* size_ptr1, void** data_ptr2, int32_t* size_ptr2);
int32_t PaUtil_AdvanceRingBufferReadIndex(PaUtilRingHeader* ring, int32_t element_count);
int32_t PaUtil_WriteRingBuffer(PaUtilRingHeader* ring, const void* data, int32_t element_count);
int32_t PaUtil_ReadRingBuffer(PaUtilRingHeader* ring, void* data, int32_t element_count);

}  // namespace zvmorvik::audio
