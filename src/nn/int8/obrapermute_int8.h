// 8-bit Permute: exchanges the c, h and w axes of an int8 blob, moving bytes
// unchanged (the next layer reads them with this layer's output scale).
//
// Threading: Forward only reads the parameters; several workers may run one
// object at once on their own tensors. No lock.
#pragma once

#include <memory>

#include "nn/int8/obralayer_int8.h"
#include "nn/layers/obrapermute.h"

namespace obra {

class OBRAPermuteINT8 : public OBRAPermute, public OBRALayerINT8 {
 public:
  OBRAPermuteINT8() = default;
  ~OBRAPermuteINT8() override = default;
  // 2 (logged "set dimension failed") for an axis number outside 0..2.
  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
};

std::shared_ptr<OBRALayer> create_OBRAPermuteINT8();

}  // namespace obra
