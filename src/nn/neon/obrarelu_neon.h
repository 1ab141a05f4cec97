// Vectorised rectifier (running mode 1), chosen by the type name: "ReLU"
// with slope 0 is max(x, 0) (Forward keeps a NaN, ForwardInplace selects 0
// for it), "ReLU" with a slope gives x·slope below 0, "ReLUX" clips to
// [0, slope]; any other type name returns 3 after shaping, unlogged.
//
// Threading: as OBRAReLU (no state; several workers may run one object).
#pragma once

#include <memory>

#include "nn/layers/obrarelu.h"

namespace obra {

class OBRAReLUNEON : public OBRAReLU {
 public:
  OBRAReLUNEON() = default;
  ~OBRAReLUNEON() override = default;

  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
  int ForwardInplace(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                     const OBRATensorList& tensors) override;
};

std::shared_ptr<OBRALayer> create_OBRAReLUNEON();

}  // namespace obra
