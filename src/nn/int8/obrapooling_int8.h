// 8-bit pooling: dequantise, the float32 pooling (its per-resource padding
// tensors included), quantise.
//
// Threading: loaders run on the thread that initialises the network; Forward
// runs on the worker running it and writes the layer's float32 companions,
// so one net runs one Forward at a time. No lock.
#pragma once

#include <memory>

#include "nn/int8/obralayer_int8.h"
#include "nn/layers/obrapooling.h"

namespace obra {

class OBRAPoolingINT8 : public OBRAPooling, public OBRALayerINT8 {
 public:
  OBRAPoolingINT8() = default;
  ~OBRAPoolingINT8() override = default;
  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
};

std::shared_ptr<OBRALayer> create_OBRAPoolingINT8();

}  // namespace obra
