// 8-bit per-channel affine layer ("Scale"): computes in float32 between a
// dequantisation and a quantisation. Its weight record is the int8 form
// (C int8 factors, then C int32 biases) when the weights-quantised flag is
// set, else the float32 form, which is quantised at load.
//
// Threading: LoadBin runs on the thread that initialises the network;
// Forward and ForwardInplace run on the worker running it and write the
// layer's float32 companions, so one net runs one Forward at a time. No lock.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>

#include "nn/int8/obralayer_int8.h"
#include "nn/layers/obrascale.h"

namespace obra {

class OBRAScaleINT8 : public OBRAScale, public OBRALayerINT8 {
 public:
  OBRAScaleINT8() = default;
  ~OBRAScaleINT8() override = default;
  // Flag set: C int8 factors and C int32 biases, turned into the float32
  // factors q / s_w and biases q / (s_w · s_in) the forward pass uses. Flag
  // clear: the float32 record, then factor_q = float2int8(s_w · factor) and
  // bias_q = float2int32(s_w · bias · s_in). 8 without a usable weight scale
  // 0 (or input scale 0 for a bias), 9 on a short record.
  int LoadBin(std::istream& in) override;
  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
  int ForwardInplace(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                     const OBRATensorList& tensors) override;

  // The weight data of the 8-bit format (C entries each; biases only with
  // scale_bias).
  std::shared_ptr<int8_t[]> scale_int8_;
  std::shared_ptr<int32_t[]> bias_int32_;
};

std::shared_ptr<OBRALayer> create_OBRAScaleINT8();

}  // namespace obra
