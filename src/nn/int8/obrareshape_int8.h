// 8-bit Reshape: the same bytes in the logical order (w fastest, then h, c,
// n) under new dimensions. The first pass resolves the -1 / -2 targets and
// keeps them, so a later input of another size is refused.
//
// Threading: Forward writes the resolved targets on its first pass and runs
// on the worker running the network (one Forward of a net at a time). No
// lock.
#pragma once

#include <memory>

#include "nn/int8/obralayer_int8.h"
#include "nn/layers/obrareshape.h"

namespace obra {

class OBRAReshapeINT8 : public OBRAReshape, public OBRALayerINT8 {
 public:
  OBRAReshapeINT8() = default;
  ~OBRAReshapeINT8() override = default;
  // -1 (logged "input size error, ...") when the targets do not hold the
  // input's element count.
  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
};

std::shared_ptr<OBRALayer> create_OBRAReshapeINT8();

}  // namespace obra
