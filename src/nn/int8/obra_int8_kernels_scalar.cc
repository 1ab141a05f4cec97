// The scalar twin of the 8-bit LSTM and fully connected kernels: the same
// source over the scalar lanes of obra::simd.
#define OBRA_SIMD_FORCE_SCALAR 1
#define OBRA_INT8_KERNELS_NAME "scalar"
#define OBRA_INT8_KERNELS_GETTER OBRAScalarInt8Kernels
#include "nn/int8/obra_int8_kernels_impl.h"
