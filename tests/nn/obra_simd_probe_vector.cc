// Built with SSE4.1 and FMA on x86-64 (tests/nn/kivo.cmake).
#include "nn/obra_simd_probe.h"

#if defined(__SSE4_1__) && defined(__FMA__)
#define OBRA_SIMD_PROBE_NAME "sse4.1+fma"
// Not the public getter: VectorSimdProbe below hands this table out only after checking the
// processor.
#define OBRA_SIMD_PROBE_GETTER VectorSimdProbeBuilt
#include "nn/obra_simd_probe_impl.h"
#endif

namespace obra::test {

const OBRASimdProbe* VectorSimdProbe() {
#if defined(__SSE4_1__) && defined(__FMA__)
  __builtin_cpu_init();
  // Compiler flags say nothing about the running machine. AVX is asked for too, since FMA
  // instructions use its encoding.
  if (__builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("fma") &&
      __builtin_cpu_supports("avx")) {
    return &VectorSimdProbeBuilt();
  }
#endif
  return nullptr;
}

}  // namespace obra::test
