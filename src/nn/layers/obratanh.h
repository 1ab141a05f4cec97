// Hyperbolic tangent, element by element. A .param line carries three
// unused values.
//
// Threading: loaders run on the thread that initialises the network; Forward
// and ForwardInplace only read the parameters, so several workers may run
// one object at once on their own tensors. No lock.
#pragma once

#include <memory>

#include "nn/runtime/obralayer.h"

namespace obra {

class OBRATanh : public OBRALayer {
 public:
  OBRATanh() = default;
  ~OBRATanh() override = default;

  int LoadParamJson(const Json::Value& layer, bool inner_layer) override;
  int LoadParam(OBRATokenList& tokens, bool inner_layer) override;

  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
  int ForwardInplace(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                     const OBRATensorList& tensors) override;
  bool support_inplace() override { return true; }
};

std::shared_ptr<OBRALayer> create_OBRATanh();

}  // namespace obra
