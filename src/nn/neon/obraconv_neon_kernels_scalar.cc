// The scalar twin of the convolution and affine kernels: the same source
// over the scalar lanes of obra::simd.
#define OBRA_SIMD_FORCE_SCALAR 1
#define OBRA_CONV_KERNELS_NAME "scalar"
#define OBRA_CONV_KERNELS_GETTER OBRAScalarConvNeonKernels
#include "nn/neon/obraconv_neon_kernels_impl.h"
