// The convolution and affine kernels over the machine's vector unit: built
// with SSE4.1 and FMA on x86-64 (this unit only; see nn/kivo.cmake), over
// the Arm vector unit on arm64. Other targets have no such set.
#if defined(__aarch64__) || (defined(__SSE4_1__) && defined(__FMA__))
#if defined(__aarch64__)
#define OBRA_CONV_KERNELS_NAME "neon"
#else
#define OBRA_CONV_KERNELS_NAME "sse4.1+fma"
#endif
#define OBRA_CONV_KERNELS_GETTER OBRAVectorConvNeonKernelsBuilt
#include "nn/neon/obraconv_neon_kernels_impl.h"
#define OBRA_CONV_HAVE_VECTOR_KERNELS 1
#endif

#include "nn/neon/obraconv_neon_kernels.h"

namespace obra {

const OBRAConvNeonKernels* OBRAVectorConvNeonKernelsIfBuilt() {
#if defined(OBRA_CONV_HAVE_VECTOR_KERNELS)
  return &OBRAVectorConvNeonKernelsBuilt();
#else
  return nullptr;
#endif
}

}  // namespace obra
