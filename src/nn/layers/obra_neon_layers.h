// The vectorised single-precision layer classes registered under the NEON
// running modes. This build has no vector kernels for them yet: each class
// runs its reference parent's code unchanged, so a model gives the same
// results under every single-precision mode.
//
// Threading: as the parent class.
#pragma once

#include <memory>

#include "nn/layers/obraclip.h"
#include "nn/layers/obralinear.h"
#include "nn/layers/obralstm.h"
#include "nn/layers/obraprelu.h"
#include "nn/layers/obrarelu.h"
#include "nn/layers/obrasigmoid.h"

namespace obra {

class OBRALstmNEON : public OBRALstm {};
class OBRALinearNEON : public OBRALinear {};
class OBRASigmoidNEON : public OBRASigmoid {};
class OBRAReLUNEON : public OBRAReLU {};
class OBRAPReLUNEON : public OBRAPReLU {};
class OBRAClipNEON : public OBRAClip {};

std::shared_ptr<OBRALayer> create_OBRALstmNEON();
std::shared_ptr<OBRALayer> create_OBRALinearNEON();
std::shared_ptr<OBRALayer> create_OBRASigmoidNEON();
std::shared_ptr<OBRALayer> create_OBRAReLUNEON();
std::shared_ptr<OBRALayer> create_OBRAPReLUNEON();
std::shared_ptr<OBRALayer> create_OBRAClipNEON();

}  // namespace obra
