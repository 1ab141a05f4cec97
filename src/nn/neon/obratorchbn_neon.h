// Vectorised batch normalisation (running mode 1, "TorchBn",
// "TorchBnFixedParam"): the reference folds mean and variance into its
// inner scale layer; here that inner layer is an OBRAScaleNEON, which does
// all the work.
//
// Threading: as OBRATorchBn (CreateInnerScale runs while the model loads).
#pragma once

#include <memory>

#include "nn/layers/obratorchbn.h"

namespace obra {

class OBRATorchBnNEON : public OBRATorchBn {
 public:
  OBRATorchBnNEON() = default;
  ~OBRATorchBnNEON() override = default;

  // Makes an OBRAScaleNEON inner layer when there is none; 0.
  int CreateInnerScale() override;
};

std::shared_ptr<OBRALayer> create_OBRATorchBnNEON();

}  // namespace obra
