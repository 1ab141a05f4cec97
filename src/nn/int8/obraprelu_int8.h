// 8-bit rectifier with learnt slopes ("PReLU"): computes in float32 between
// a dequantisation and a quantisation. Its weight record is num_slope int8
// slopes when the weights-quantised flag is set, else the float32 slopes,
// which are quantised at load.
//
// Threading: LoadBin runs on the thread that initialises the network;
// Forward and ForwardInplace run on the worker running it and write the
// layer's float32 companions, so one net runs one Forward at a time. No lock.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>

#include "nn/int8/obralayer_int8.h"
#include "nn/layers/obraprelu.h"

namespace obra {

class OBRAPReLUINT8 : public OBRAPReLU, public OBRALayerINT8 {
 public:
  OBRAPReLUINT8() = default;
  ~OBRAPReLUINT8() override = default;
  // Flag set: num_slope int8 slopes, turned into float32 slopes q / s_w.
  // Flag clear: the float32 slopes, then slope_q = float2int8(s_w · slope).
  // 8 without a usable weight scale 0, 9 on a short record.
  int LoadBin(std::istream& in) override;
  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
  int ForwardInplace(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                     const OBRATensorList& tensors) override;

  std::shared_ptr<int8_t[]> slope_int8_;  // num_slope entries
};

std::shared_ptr<OBRALayer> create_OBRAPReLUINT8();

}  // namespace obra
