// Vectorised fully connected layer (running mode 1): each output is one
// four-lane fused dot product of the plane's first row with the output's
// weight row, reduced as ((l0 + l1) + bias) + (l2 + l3). Lanes at the
// input's width and beyond count as 0. An input wider than num_input is
// refused with 2, as the reference layer refuses it.
//
// Threading: as OBRALinear (Forward only reads the weights; several workers
// may run one object on their own tensors).
#pragma once

#include <memory>

#include "nn/layers/obralinear.h"

namespace obra {

class OBRALinearNEON : public OBRALinear {
 public:
  OBRALinearNEON() = default;
  ~OBRALinearNEON() override = default;

  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
};

std::shared_ptr<OBRALayer> create_OBRALinearNEON();

}  // namespace obra
