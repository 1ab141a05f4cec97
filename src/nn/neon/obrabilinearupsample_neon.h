// Vectorised bilinear resize (running mode 1, "Bilinearupsampling" and
// "Bilinearupsampling2Size"): one coordinate table per call (16-bit source
// indices and float weights for every output column and row), then per
// plane a horizontal pass of the needed input rows into two cached row
// buffers and a vertical blend, four columns per vector. The output size is
// the base class's. Inputs of 65535 or more rows or columns give 2.
//
// Threading: as OBRABilinearUpsample; the table and row buffers belong to
// the call, so several workers may run one object at once.
#pragma once

#include <memory>

#include "nn/layers/obrabilinearupsample.h"

namespace obra {

class OBRABilinearUpsampleNEON : public OBRABilinearUpsample {
 public:
  OBRABilinearUpsampleNEON() = default;
  ~OBRABilinearUpsampleNEON() override = default;

  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
};

std::shared_ptr<OBRALayer> create_OBRABilinearUpsampleNEON();

}  // namespace obra
