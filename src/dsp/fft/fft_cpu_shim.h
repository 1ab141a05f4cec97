// CPU flags for the FFT front's kernel choice. Temporary stand-in until the
// library's CPU class is available in this tree: a weak reference to
// MORVIK_ulma_check_cpu, read as 0 (portable kernels) while it is absent.
#pragma once

#include <cstdint>

extern "C" uint64_t MORVIK_ulma_check_cpu(void) __attribute__((weak));

namespace morvik_fft {

inline uint64_t CheckCpuFlags() {
  return MORVIK_ulma_check_cpu != nullptr ? MORVIK_ulma_check_cpu() : 0;
}

}  // namespace morvik_fft
