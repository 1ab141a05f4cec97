/*
 * Picks the plane kernel set at run time. The vector set is looked up once and cached, while the
 * test for the scalar twin runs on each call, so a later switch of the activation kernels takes
 * effect.
 */
#include "nn/neon/obra_neon_plane_kernels.h"

#include "nn/neon/obra_neon_kernels.h"

namespace obra {

const OBRANeonPlaneKernels* OBRAVectorNeonPlaneKernelsIfBuilt();

const OBRANeonPlaneKernels* OBRAVectorNeonPlaneKernels() {
  // The processor check is the activation kernels' own.
  static const OBRANeonPlaneKernels* const kVector =
      OBRAVectorNeonKernels() != nullptr ? OBRAVectorNeonPlaneKernelsIfBuilt() : nullptr;
  return kVector;
}

const OBRANeonPlaneKernels& OBRAActiveNeonPlaneKernels() {
  const OBRANeonPlaneKernels* vector = OBRAVectorNeonPlaneKernels();
  if (vector == nullptr || &OBRAActiveNeonKernels() == &OBRAScalarNeonKernels()) {
    return OBRAScalarNeonPlaneKernels();
  }
  return *vector;
}

}  // namespace obra
