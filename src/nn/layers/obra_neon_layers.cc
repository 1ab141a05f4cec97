/*
 * Creates the recurrent, linear and activation layers of the NEON mode, each call returning a
 * separate default-constructed object as the base type, so two layers made here share no instance
 * state.
 */
#include "nn/layers/obra_neon_layers.h"

namespace obra {

std::shared_ptr<OBRALayer> create_OBRALstmNEON() { return std::make_shared<OBRALstmNEON>(); }
std::shared_ptr<OBRALayer> create_OBRALinearNEON() { return std::make_shared<OBRALinearNEON>(); }
std::shared_ptr<OBRALayer> create_OBRASigmoidNEON() { return std::make_shared<OBRASigmoidNEON>(); }
std::shared_ptr<OBRALayer> create_OBRAReLUNEON() { return std::make_shared<OBRAReLUNEON>(); }
std::shared_ptr<OBRALayer> create_OBRAPReLUNEON() { return std::make_shared<OBRAPReLUNEON>(); }
std::shared_ptr<OBRALayer> create_OBRAClipNEON() { return std::make_shared<OBRAClipNEON>(); }

}  // namespace obra
