// Allocator of every tensor buffer: zero-filled heap blocks. Stateless and
// usable from any thread. Tests may give it other block functions (for
// example blocks that end right in front of an inaccessible page).
#pragma once

#include <cstdint>

namespace obra {

class OBRAMem {
 public:
  using AllocFunc = void* (*)(uint64_t size);
  using FreeFunc = void (*)(void* block);

  OBRAMem() = default;
  // Test seam: blocks come from `alloc` (which must zero them) and go back
  // through `release`.
  OBRAMem(AllocFunc alloc, FreeFunc release) : alloc_(alloc), free_(release) {}

  // `size` rounded up to a multiple of `align`, zero-filled; null when the
  // heap cannot supply it or the rounding overflows.
  void* alloc(uint64_t size, uint64_t align);
  // Releases a block from alloc; nothing for null. Returns 0.
  int free(void* block);

 private:
  AllocFunc alloc_ = nullptr;
  FreeFunc free_ = nullptr;
};

}  // namespace obra
