// Rectifier: type "ReLU" gives max(x, 0) (slope 0) or the leaky form x < 0 ?
// x·slope : x; type "ReLUX" clips to [0, slope]; any other type computes
// nothing and answers 3.
//
// Threading: loaders run on the thread that initialises the network; Forward
// and ForwardInplace only read the parameters, so several workers may run
// one object at once on their own tensors. No lock.
#pragma once

#include <memory>

#include "nn/runtime/obralayer.h"

namespace obra {

class OBRAReLU : public OBRALayer {
 public:
  OBRAReLU() = default;
  ~OBRAReLU() override = default;

  int LoadParamJson(const Json::Value& layer, bool inner_layer) override;
  int LoadParam(OBRATokenList& tokens, bool inner_layer) override;

  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
  int ForwardInplace(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                     const OBRATensorList& tensors) override;
  bool support_inplace() override { return true; }

  float slope_ = 0.f;
};

std::shared_ptr<OBRALayer> create_OBRAReLU();

}  // namespace obra
