// 8-bit bilinear resizing ("Bilinearupsampling", "Bilinearupsampling2Size"):
// dequantise, the float32 resize, quantise.
//
// Threading: loaders run on the thread that initialises the network; Forward
// runs on the worker running it and writes the layer's float32 companions,
// so one net runs one Forward at a time. No lock.
#pragma once

#include <memory>

#include "nn/int8/obralayer_int8.h"
#include "nn/layers/obrabilinearupsample.h"

namespace obra {

class OBRABilinearUpsampleINT8 : public OBRABilinearUpsample, public OBRALayerINT8 {
 public:
  OBRABilinearUpsampleINT8() = default;
  ~OBRABilinearUpsampleINT8() override = default;
  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
};

std::shared_ptr<OBRALayer> create_OBRABilinearUpsampleINT8();

}  // namespace obra
