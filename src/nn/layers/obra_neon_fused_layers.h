// The vectorised pooling, upsampling and fused-convolution classes
// registered under the NEON running mode. No vector kernels exist for them
// yet: each runs its reference parent's code unchanged (the same shapes and
// results), so a model gives the same numbers under every single-precision
// mode.
//
// Threading: as the parent class.
#pragma once

#include <memory>

#include "nn/layers/obrabilinearupsample.h"
#include "nn/neon/obraconvactivation_neon.h"
#include "nn/neon/obraconvbnscalerelu_neon.h"
#include "nn/layers/obrapooling.h"

namespace obra {

class OBRAPoolingNEON : public OBRAPooling {};
class OBRABilinearUpsampleNEON : public OBRABilinearUpsample {};

std::shared_ptr<OBRALayer> create_OBRAPoolingNEON();
std::shared_ptr<OBRALayer> create_OBRABilinearUpsampleNEON();

}  // namespace obra
