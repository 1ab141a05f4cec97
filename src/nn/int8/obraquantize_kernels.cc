/*
 * Chooses the quantisation row kernels: a set installed for tests wins, then the vector set, then
 * the scalar one. The regular choice is made once, in function-local statics with thread-safe
 * initialisation, while the test pointer is read on each call.
 */
#include "nn/int8/obraquantize_kernels.h"

#include <atomic>

#include "nn/neon/obra_neon_kernels.h"

namespace obra {

const OBRAQuantKernels* OBRAVectorQuantKernelsIfBuilt();

namespace {

std::atomic<const OBRAQuantKernels*> g_test_kernels{nullptr};

}  // namespace

const OBRAQuantKernels* OBRAVectorQuantKernels() {
  // The vectorised layers' processor check decides for both kernel families.
  static const OBRAQuantKernels* const kVector =
      OBRAVectorNeonKernels() != nullptr ? OBRAVectorQuantKernelsIfBuilt() : nullptr;
  return kVector;
}

const OBRAQuantKernels& OBRAActiveQuantKernels() {
  if (const OBRAQuantKernels* forced = g_test_kernels.load(std::memory_order_acquire)) {
    return *forced;
  }
  static const OBRAQuantKernels& kChosen =
      OBRAVectorQuantKernels() != nullptr ? *OBRAVectorQuantKernels() : OBRAScalarQuantKernels();
  return kChosen;
}

void SetOBRAQuantKernelsForTesting(const OBRAQuantKernels* kernels) {
  // Pairs with the acquire load above; null brings back the regular choice.
  g_test_kernels.store(kernels, std::memory_order_release);
}

}  // namespace obra
