// The vectorised fused-convolution classes
// registered under the NEON running mode. No vector kernels exist for them
// yet: each runs its reference parent's code unchanged (the same shapes and
// results), so a model gives the same numbers under every single-precision
// mode.
//
// Threading: as the parent class.
#pragma once

#include <memory>

#include "nn/layers/obraconvactivation.h"
#include "nn/layers/obraconvbnscalerelu.h"

namespace obra {

class OBRAConvBnScaleReLUNEON : public OBRAConvBnScaleReLU {};
class OBRAConvActivationNEON : public OBRAConvActivation {};

std::shared_ptr<OBRALayer> create_OBRAConvBnScaleReLUNEON();
std::shared_ptr<OBRALayer> create_OBRAConvActivationNEON();

}  // namespace obra
