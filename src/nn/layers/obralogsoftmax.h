// LogSoftmax across channels: (x_c - m) - log(sum of exp(x_k - m)) per
// column, m the column maximum; a non-finite input makes its column NaN.
//
// Threading: as OBRASoftmax (no state; several workers may run one object).
#pragma once

#include <memory>

#include "nn/runtime/obralayer.h"

namespace obra {

class OBRALogSoftmax : public OBRALayer {
 public:
  OBRALogSoftmax() = default;
  ~OBRALogSoftmax() override = default;

  int LoadParamJson(const Json::Value& layer, bool inner_layer) override;
  // Exactly three (unused) values after the common fields, else 8.
  int LoadParam(OBRATokenList& tokens, bool inner_layer) override;
  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
  int ForwardInplace(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                     const OBRATensorList& tensors) override;
  bool support_inplace() override { return true; }
};

std::shared_ptr<OBRALayer> create_OBRALogSoftmax();

}  // namespace obra
