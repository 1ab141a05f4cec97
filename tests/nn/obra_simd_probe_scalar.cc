// Builds the shared probe bodies into a table named "scalar", returned by ScalarSimdProbe.
#define OBRA_SIMD_FORCE_SCALAR 1
#define OBRA_SIMD_PROBE_NAME "scalar"
#define OBRA_SIMD_PROBE_GETTER ScalarSimdProbe
#include "nn/obra_simd_probe_impl.h"
