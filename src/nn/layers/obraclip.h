// Clamp to [min, max] (defaults 0 and 6); .param values are read as integers.
//
// Threading: loaders run on the thread that initialises the network; Forward
// and ForwardInplace only read the parameters, so several workers may run
// one object at once on their own tensors. No lock.
#pragma once

#include <memory>

#include "nn/runtime/obralayer.h"

namespace obra {

class OBRAClip : public OBRALayer {
 public:
  OBRAClip() = default;
  ~OBRAClip() override = default;

  int LoadParamJson(const Json::Value& layer, bool inner_layer) override;
  int LoadParam(OBRATokenList& tokens, bool inner_layer) override;

  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
  int ForwardInplace(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                     const OBRATensorList& tensors) override;
  bool support_inplace() override { return true; }

  float min_ = 0.f;
  float max_ = 6.f;
};

std::shared_ptr<OBRALayer> create_OBRAClip();

}  // namespace obra
