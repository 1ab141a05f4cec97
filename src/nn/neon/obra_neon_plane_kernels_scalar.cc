// The scalar twin of the plane kernels (see obra_neon_plane_kernels.h).
#define OBRA_SIMD_FORCE_SCALAR 1
#define OBRA_NEON_PLANE_KERNELS_NAME "scalar"
#define OBRA_NEON_PLANE_KERNELS_GETTER OBRAScalarNeonPlaneKernels
#include "nn/neon/obra_neon_plane_kernels_impl.h"
