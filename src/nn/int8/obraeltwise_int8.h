// 8-bit element-wise combination: each input dequantised with its own input
// scale, combined by the float32 layer, quantised with output scale 0.
//
// Threading: loaders run on the thread that initialises the network; Forward
// runs on the worker running it and writes the layer's float32 companions,
// so one net runs one Forward at a time. No lock.
#pragma once

#include <memory>

#include "nn/int8/obralayer_int8.h"
#include "nn/layers/obraeltwise.h"

namespace obra {

class OBRAEltwiseINT8 : public OBRAEltwise, public OBRALayerINT8 {
 public:
  OBRAEltwiseINT8() = default;
  ~OBRAEltwiseINT8() override = default;
  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
};

std::shared_ptr<OBRALayer> create_OBRAEltwiseINT8();

}  // namespace obra
