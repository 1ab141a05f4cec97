/*
 * Chooses the kernel set the 8-bit layers call through. A set forced by a test wins on each call;
 * otherwise the choice is made once, at first use, and kept for the life of the process.
 */
#include "nn/int8/obra_int8_kernels.h"

#include <atomic>

#include "nn/neon/obra_neon_kernels.h"

namespace obra {

const OBRAInt8Kernels* OBRAVectorInt8KernelsIfBuilt();

namespace {

std::atomic<const OBRAInt8Kernels*> g_test_kernels{nullptr};

}  // namespace

const OBRAInt8Kernels* OBRAVectorInt8Kernels() {
  // The vectorised layers' processor check decides for every kernel family.
  static const OBRAInt8Kernels* const kVector =
      OBRAVectorNeonKernels() != nullptr ? OBRAVectorInt8KernelsIfBuilt() : nullptr;
  return kVector;
}

const OBRAInt8Kernels& OBRAActiveInt8Kernels() {
  if (const OBRAInt8Kernels* forced = g_test_kernels.load(std::memory_order_acquire)) {
    return *forced;
  }
  static const OBRAInt8Kernels& kChosen =
      OBRAVectorInt8Kernels() != nullptr ? *OBRAVectorInt8Kernels() : OBRAScalarInt8Kernels();
  return kChosen;
}

void SetOBRAInt8KernelsForTesting(const OBRAInt8Kernels* kernels) {
  // Release pairs with the acquire load above, so a reader that sees the pointer also sees the set
  // filled in before this call. Null brings back the normal choice.
  g_test_kernels.store(kernels, std::memory_order_release);
}

}  // namespace obra
