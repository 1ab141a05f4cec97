// Vectorised parametric rectifier (running mode 1): x <= 0 ? x·s : x, s the
// channel's slope when the layer holds more than one, else slope[0]. A layer
// with 1 < num_slope < channels is refused with 2 (logged), as the reference
// layer refuses it, instead of reading past its slopes.
//
// Threading: as OBRAPReLU (no state; several workers may run one object).
#pragma once

#include <memory>

#include "nn/layers/obraprelu.h"

namespace obra {

class OBRAPReLUNEON : public OBRAPReLU {
 public:
  OBRAPReLUNEON() = default;
  ~OBRAPReLUNEON() override = default;

  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
  int ForwardInplace(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                     const OBRATensorList& tensors) override;
};

std::shared_ptr<OBRALayer> create_OBRAPReLUNEON();

}  // namespace obra
