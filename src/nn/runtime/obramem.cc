/*
 * Rounds a request up to the alignment and serves it zero-filled from calloc or from the injected
 * block functions.
 */
#include "nn/runtime/obramem.h"

#include <cstdlib>
#include <limits>

namespace obra {

void* OBRAMem::alloc(uint64_t size, uint64_t align) {
  if (align > 1) {
    // Size 100 with align 64 leaves 36, so 28 bytes are added to reach 128.
    const uint64_t rest = size % align;
    if (rest != 0) {
      if (size > std::numeric_limits<uint64_t>::max() - (align - rest)) return nullptr;
      size += align - rest;
    }
  }
  // Matters where size_t is narrower than 64 bits: the cast below would otherwise cut the size
  // short.
  if (size > std::numeric_limits<size_t>::max()) return nullptr;
  if (alloc_ != nullptr) return alloc_(size);
  return std::calloc(1, static_cast<size_t>(size));
}

int OBRAMem::free(void* block) {
  if (block == nullptr) return 0;
  if (free_ != nullptr) {
    free_(block);
  } else {
    std::free(block);
  }
  return 0;
}

}  // namespace obra
