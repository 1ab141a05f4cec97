// The vectorised kernels over the machine's vector unit: built with SSE4.1
// and FMA on x86-64 (this unit only; see nn/kivo.cmake), over the Arm vector
// unit on arm64. Other targets have no such set.
#if defined(__aarch64__) || (defined(__SSE4_1__) && defined(__FMA__))
#if defined(__aarch64__)
#define OBRA_NEON_KERNELS_NAME "neon"
#else
#define OBRA_NEON_KERNELS_NAME "sse4.1+fma"
#endif
#define OBRA_NEON_KERNELS_GETTER OBRAVectorNeonKernelsBuilt
#include "nn/neon/obra_neon_kernels_impl.h"
#define OBRA_NEON_HAVE_VECTOR_KERNELS 1
#endif

#include "nn/neon/obra_neon_kernels.h"

namespace obra {

// Null when this unit was built without a vector unit.
const OBRANeonKernels* OBRAVectorNeonKernelsIfBuilt() {
#if defined(OBRA_NEON_HAVE_VECTOR_KERNELS)
  return &OBRAVectorNeonKernelsBuilt();
#else
  return nullptr;
#endif
}

}  // namespace obra
