// Hard swish (x·k6)·min(max(x + 3, 0), 6), k6 = 1/6 in single precision.
//
// Threading: loaders run on the thread that initialises the network; Forward
// and ForwardInplace only read the parameters, so several workers may run
// one object at once on their own tensors. No lock.
#pragma once

#include <memory>

#include "nn/runtime/obralayer.h"

namespace obra {

class OBRAHSwish : public OBRALayer {
 public:
  OBRAHSwish() = default;
  ~OBRAHSwish() override = default;

  int LoadParamJson(const Json::Value& layer, bool inner_layer) override;
  int LoadParam(OBRATokenList& tokens, bool inner_layer) override;

  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
  int ForwardInplace(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                     const OBRATensorList& tensors) override;
  bool support_inplace() override { return true; }
};

std::shared_ptr<OBRALayer> create_OBRAHSwish();

}  // namespace obra
