/*
 * Creates a new, default-constructed NEON affine layer on each call, returned through the common
 * layer base type.
 */
#include "nn/layers/obra_neon_conv_layers.h"

namespace obra {

std::shared_ptr<OBRALayer> create_OBRAScaleNEON() { return std::make_shared<OBRAScaleNEON>(); }
std::shared_ptr<OBRALayer> create_OBRATorchBnNEON() {
  return std::make_shared<OBRATorchBnNEON>();
}
std::shared_ptr<OBRALayer> create_OBRAFmaNEON() { return std::make_shared<OBRAFmaNEON>(); }

}  // namespace obra
