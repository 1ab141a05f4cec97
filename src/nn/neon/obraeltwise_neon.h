// Vectorised element-wise combination (running mode 1, "Eltwise"): product,
// weighted sum (later terms fused) or NaN-propagating maximum of two or more
// inputs. Equal shapes for any number of inputs; with two inputs one may be
// broadcast over space (a 1×1 input) and over channels (a one-channel
// input). Other two-input shapes, inputs whose n or channel counts cannot be
// broadcast and a coefficient list shorter than the inputs go to the
// reference Forward (which computes or refuses them); three or more inputs
// of differing c, h or w give 3.
//
// Threading: as OBRAEltwise (no state between calls; several workers may run
// one object on their own tensors). The output must not be an input.
#pragma once

#include <memory>

#include "nn/layers/obraeltwise.h"

namespace obra {

class OBRAEltwiseNEON : public OBRAEltwise {
 public:
  OBRAEltwiseNEON() = default;
  ~OBRAEltwiseNEON() override = default;

  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
};

std::shared_ptr<OBRALayer> create_OBRAEltwiseNEON();

}  // namespace obra
