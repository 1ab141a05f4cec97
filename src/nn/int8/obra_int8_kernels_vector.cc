// The 8-bit LSTM and fully connected kernels over the machine's vector unit:
// built with SSE4.1 and FMA on x86-64 (this unit only; see nn/kivo.cmake),
// over the Arm vector unit on arm64. Other targets have no such set.
#if defined(__aarch64__) || (defined(__SSE4_1__) && defined(__FMA__))
#if defined(__aarch64__)
#define OBRA_INT8_KERNELS_NAME "neon"
#else
#define OBRA_INT8_KERNELS_NAME "sse4.1+fma"
#endif
#define OBRA_INT8_KERNELS_GETTER OBRAVectorInt8KernelsBuilt
#include "nn/int8/obra_int8_kernels_impl.h"
#define OBRA_INT8_HAVE_VECTOR_KERNELS 1
#endif

#include "nn/int8/obra_int8_kernels.h"

namespace obra {

const OBRAInt8Kernels* OBRAVectorInt8KernelsIfBuilt() {
#if defined(OBRA_INT8_HAVE_VECTOR_KERNELS)
  return &OBRAVectorInt8KernelsBuilt();
#else
  return nullptr;
#endif
}

}  // namespace obra
