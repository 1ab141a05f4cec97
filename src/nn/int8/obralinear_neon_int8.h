// Vectorised 8-bit fully connected layer ("Linear" under running mode 16):
// OBRALinearINT8 with eight-byte dot products and the vector quantiser.
// Threading as OBRALinearINT8.
#pragma once

#include <memory>

#include "nn/int8/obralinear_int8.h"

namespace obra {

class OBRALinearNeonINT8 : public OBRALinearINT8 {
 public:
  OBRALinearNeonINT8() = default;
  ~OBRALinearNeonINT8() override = default;

  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
};

std::shared_ptr<OBRALayer> create_OBRALinearNeonINT8();

}  // namespace obra
