// The scalar twin of the quantisation kernels: the same source over the
// scalar lanes of obra::simd.
#define OBRA_SIMD_FORCE_SCALAR 1
#define OBRA_QUANT_KERNELS_NAME "scalar"
#define OBRA_QUANT_KERNELS_GETTER OBRAScalarQuantKernels
#include "nn/int8/obraquantize_kernels_impl.h"
