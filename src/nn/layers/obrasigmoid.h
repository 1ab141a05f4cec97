// Logistic function 1 / (expf(-x) + 1), element by element.
//
// Threading: loaders run on the thread that initialises the network; Forward
// and ForwardInplace only read the parameters, so several workers may run
// one object at once on their own tensors. No lock.
#pragma once

#include <memory>

#include "nn/runtime/obralayer.h"

namespace obra {

class OBRASigmoid : public OBRALayer {
 public:
  OBRASigmoid() = default;
  ~OBRASigmoid() override = default;

  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
  int ForwardInplace(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                     const OBRATensorList& tensors) override;
  bool support_inplace() override { return true; }
};

std::shared_ptr<OBRALayer> create_OBRASigmoid();

}  // namespace obra
