// Vectorised element-wise affine layer (running mode 1, "Fma"): y =
// fma(x, multipliers[e], addends[e]) row by row, four floats at a time and a
// fused scalar tail, the coefficient cursors running on over rows, channels
// and images (e counts valid elements only), so it gives the reference's
// bits. Like the reference it refuses a tensor whose n·c·h·w is not the
// loaded total (2).
//
// Threading: as OBRAFma (Forward only reads the loaded arrays). No lock.
#pragma once

#include <memory>

#include "nn/layers/obrafma.h"

namespace obra {

class OBRAFmaNEON : public OBRAFma {
 public:
  OBRAFmaNEON() = default;
  ~OBRAFmaNEON() override = default;

  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
  int ForwardInplace(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                     const OBRATensorList& tensors) override;

 private:
  int Run(const OBRATensorList& tensors, const OBRABuff& in, OBRABuff& out) const;
};

std::shared_ptr<OBRALayer> create_OBRAFmaNEON();

}  // namespace obra
