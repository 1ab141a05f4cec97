// Vectorised clip (running mode 2): min(max(x, min), max) with Arm max/min,
// so a NaN stays NaN and min > max gives max everywhere.
//
// Threading: as OBRAClip (no state; several workers may run one object).
#pragma once

#include <memory>

#include "nn/layers/obraclip.h"

namespace obra {

class OBRAClipNEON : public OBRAClip {
 public:
  OBRAClipNEON() = default;
  ~OBRAClipNEON() override = default;

  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
  int ForwardInplace(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                     const OBRATensorList& tensors) override;
};

std::shared_ptr<OBRALayer> create_OBRAClipNEON();

}  // namespace obra
