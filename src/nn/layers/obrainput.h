// Routing layers that hand a blob on without copying: Input gives its output
// the input's buffers (shared until someone writes); Split does the same for
// every output. Neither keeps state.
//
// Threading: Forward runs on the worker running the network with that
// worker's tensors; several workers may run one object at once. No lock.
#pragma once

#include <memory>

#include "nn/runtime/obralayer.h"

namespace obra {

class OBRAInput : public OBRALayer {
 public:
  OBRAInput() = default;
  ~OBRAInput() override = default;
  // Shapes output 0 as input 0; outside a shape-only pass it shares input
  // 0's buffers and valid types.
  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
};

class OBRASplit : public OBRALayer {
 public:
  OBRASplit() = default;
  ~OBRASplit() override = default;
  // Every output other than input 0 itself shares input 0's buffers, valid
  // types and dimensions, in any pass.
  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
};

std::shared_ptr<OBRALayer> create_OBRAInput();
std::shared_ptr<OBRALayer> create_OBRASplit();

}  // namespace obra
