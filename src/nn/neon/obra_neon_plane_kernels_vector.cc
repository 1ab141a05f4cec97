// The plane kernels over the machine's vector unit: SSE4.1 and FMA on
// x86-64 (this unit only; see nn/kivo.cmake), the Arm vector unit on arm64.
#if defined(__aarch64__) || (defined(__SSE4_1__) && defined(__FMA__))
#if defined(__aarch64__)
#define OBRA_NEON_PLANE_KERNELS_NAME "neon"
#else
#define OBRA_NEON_PLANE_KERNELS_NAME "sse4.1+fma"
#endif
#define OBRA_NEON_PLANE_KERNELS_GETTER OBRAVectorNeonPlaneKernelsBuilt
#include "nn/neon/obra_neon_plane_kernels_impl.h"
#define OBRA_NEON_HAVE_VECTOR_PLANE_KERNELS 1
#endif

#include "nn/neon/obra_neon_plane_kernels.h"

namespace obra {

const OBRANeonPlaneKernels* OBRAVectorNeonPlaneKernelsIfBuilt() {
#if defined(OBRA_NEON_HAVE_VECTOR_PLANE_KERNELS)
  return &OBRAVectorNeonPlaneKernelsBuilt();
#else
  return nullptr;
#endif
}

}  // namespace obra
