/*
 * Gives batch normalisation a vectorised inner scale layer, keeping one that already exists.
 */
#include "nn/neon/obratorchbn_neon.h"

#include "nn/neon/obrascale_neon.h"

namespace obra {

int OBRATorchBnNEON::CreateInnerScale() {
  if (!inner_scale_) inner_scale_ = std::make_shared<OBRAScaleNEON>();
  return 0;
}

std::shared_ptr<OBRALayer> create_OBRATorchBnNEON() { return std::make_shared<OBRATorchBnNEON>(); }

}  // namespace obra
