/*
 * Chooses the kernel table the layers call: a table set for testing wins, then the vector set if
 * it was built and the processor can run it, then the scalar twin.
 */
#include "nn/neon/obra_neon_kernels.h"

#include <atomic>

namespace obra {

const OBRANeonKernels* OBRAVectorNeonKernelsIfBuilt();

namespace {

std::atomic<const OBRANeonKernels*> g_test_kernels{nullptr};

bool ProcessorRunsVectorKernels() {
#if defined(__aarch64__)
  return true;
#elif defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  // FMA instructions use the AVX encoding, so AVX must be usable too.
  return __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("fma") &&
         __builtin_cpu_supports("avx");
#else
  return false;
#endif
}

}  // namespace

const OBRANeonKernels* OBRAVectorNeonKernels() {
  static const OBRANeonKernels* const kVector =
      ProcessorRunsVectorKernels() ? OBRAVectorNeonKernelsIfBuilt() : nullptr;
  return kVector;
}

const OBRANeonKernels& OBRAActiveNeonKernels() {
  // Looked up on every call, ahead of the cached choice, so storing null restores that choice.
  if (const OBRANeonKernels* forced = g_test_kernels.load(std::memory_order_acquire)) {
    return *forced;
  }
  static const OBRANeonKernels& kChosen =
      OBRAVectorNeonKernels() != nullptr ? *OBRAVectorNeonKernels() : OBRAScalarNeonKernels();
  return kChosen;
}

void SetOBRANeonKernelsForTesting(const OBRANeonKernels* kernels) {
  g_test_kernels.store(kernels, std::memory_order_release);
}

}  // namespace obra
