// The scalar twin of the vectorised kernels: the same source over the scalar
// lanes of obra::simd, for processors without SSE4.1 and FMA and for tests.
#define OBRA_SIMD_FORCE_SCALAR 1
#define OBRA_NEON_KERNELS_NAME "scalar"
#define OBRA_NEON_KERNELS_GETTER OBRAScalarNeonKernels
#include "nn/neon/obra_neon_kernels_impl.h"
