// The vectorised convolution and affine classes registered under the NEON
// running mode. No vector kernels exist for them yet: each runs its
// reference parent's code unchanged (the same shape rule and results), so a
// model gives the same numbers under every single-precision mode.
//
// Threading: as the parent class.
#pragma once

#include <memory>

#include "nn/neon/obraconvolution_neon.h"
#include "nn/layers/obrafma.h"
#include "nn/layers/obrascale.h"
#include "nn/layers/obratorchbn.h"

namespace obra {

class OBRAScaleNEON : public OBRAScale {};
class OBRATorchBnNEON : public OBRATorchBn {};
class OBRAFmaNEON : public OBRAFma {};

std::shared_ptr<OBRALayer> create_OBRAScaleNEON();
std::shared_ptr<OBRALayer> create_OBRATorchBnNEON();
std::shared_ptr<OBRALayer> create_OBRAFmaNEON();

}  // namespace obra
