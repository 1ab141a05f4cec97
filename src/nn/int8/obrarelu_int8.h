// 8-bit rectifier ("ReLU", "ReLUX"): the int8 blob is dequantised with its input
// scale, rectified by the float32 layer and quantised with the output scale.
//
// Threading: loaders run on the thread that initialises the network; Forward
// runs on the worker running it and writes the layer's float32 companions,
// so one net runs one Forward at a time. No lock.
#pragma once

#include <memory>

#include "nn/int8/obralayer_int8.h"
#include "nn/layers/obrarelu.h"

namespace obra {

class OBRAReLUINT8 : public OBRAReLU, public OBRALayerINT8 {
 public:
  OBRAReLUINT8() = default;
  ~OBRAReLUINT8() override = default;
  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
  int ForwardInplace(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                     const OBRATensorList& tensors) override;
};

std::shared_ptr<OBRALayer> create_OBRAReLUINT8();

}  // namespace obra
