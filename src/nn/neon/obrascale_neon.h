// Vectorised per-channel affine layer (running mode 1, "Scale"): each plane
// is one run of fused s·x + b (x·s without a bias) four floats at a time,
// the padded columns included. Like the reference it refuses a tensor whose
// channel count is not the loaded one (2).
//
// Threading: as OBRAScale (Forward only reads the loaded arrays; several
// workers may run one object on their own tensors). No lock.
#pragma once

#include <memory>

#include "nn/layers/obrascale.h"

namespace obra {

class OBRAScaleNEON : public OBRAScale {
 public:
  OBRAScaleNEON() = default;
  ~OBRAScaleNEON() override = default;

  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
  int ForwardInplace(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                     const OBRATensorList& tensors) override;

 private:
  int Run(const OBRATensorList& tensors, const OBRABuff& in, OBRABuff& out) const;
};

std::shared_ptr<OBRALayer> create_OBRAScaleNEON();

}  // namespace obra
