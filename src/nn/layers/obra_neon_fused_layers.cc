/*
 * Creates a new, default-constructed NEON fused-convolution layer on each call, returned as the
 * base type.
 */
#include "nn/layers/obra_neon_fused_layers.h"

namespace obra {

std::shared_ptr<OBRALayer> create_OBRAConvBnScaleReLUNEON() {
  return std::make_shared<OBRAConvBnScaleReLUNEON>();
}
std::shared_ptr<OBRALayer> create_OBRAConvActivationNEON() {
  return std::make_shared<OBRAConvActivationNEON>();
}

}  // namespace obra
