/*
 * Picks the kernel table at each call: the vector one needs both a vector build here and a vector
 * set in the activation kernels, and gives way whenever those currently run their scalar set.
 */
#include "nn/neon/obraconv_neon_kernels.h"

#include "nn/neon/obra_neon_kernels.h"

namespace obra {

const OBRAConvNeonKernels* OBRAVectorConvNeonKernelsIfBuilt();

const OBRAConvNeonKernels* OBRAVectorConvNeonKernels() {
  return OBRAVectorNeonKernels() != nullptr ? OBRAVectorConvNeonKernelsIfBuilt() : nullptr;
}

const OBRAConvNeonKernels& OBRAActiveConvNeonKernels() {
  const OBRAConvNeonKernels* vector = OBRAVectorConvNeonKernels();
  if (vector == nullptr || &OBRAActiveNeonKernels() == &OBRAScalarNeonKernels()) {
    return OBRAScalarConvNeonKernels();
  }
  return *vector;
}

}  // namespace obra
