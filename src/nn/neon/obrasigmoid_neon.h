// Vectorised logistic function (running mode 1): 1 / (1 + E(-x)) with the
// four-lane exponential and the once-refined 8-bit reciprocal, within about
// 8e-6 relative of the reference layer; Sigmoid(0) = 0.49999809 and inputs
// above about 16.6 give 1 - 2^-18.
//
// Threading: as OBRASigmoid (no state; several workers may run one object).
#pragma once

#include <memory>

#include "nn/layers/obrasigmoid.h"

namespace obra {

class OBRASigmoidNEON : public OBRASigmoid {
 public:
  OBRASigmoidNEON() = default;
  ~OBRASigmoidNEON() override = default;

  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
  int ForwardInplace(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                     const OBRATensorList& tensors) override;
};

std::shared_ptr<OBRALayer> create_OBRASigmoidNEON();

}  // namespace obra
