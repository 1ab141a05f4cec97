// 8-bit two-dimensional convolution ("Convolution", "ConvolutionDilated",
// "ConvolutionIrregularKernel"): int8 inputs times int8 weights summed in
// int32 with an int32 bias, requantised per output channel:
//   out = float2int8((s_out · acc) / (s_in · s_w[oc])).
// The input is first copied into the resource's own zero-bordered int8
// tensor when the layer pads. Plain scalar loops.
//
// Threading: LoadBin, SyncParamToDev and Clear run on the thread that
// initialises the network while no inference runs; Forward runs on a worker
// with that worker's resource and touches only that resource's padding
// tensor. No lock.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>

#include "nn/int8/obralayer_int8.h"
#include "nn/layers/obraconvolution.h"

namespace obra {

class OBRAConvolutionINT8 : public OBRAConvolution, public OBRALayerINT8 {
 public:
  OBRAConvolutionINT8() = default;
  ~OBRAConvolutionINT8() override = default;
  // Flag set: [4-byte tag for "Convolution"] weight_data_size int8 weights,
  // then output_channel int32 biases when has_bias. Flag clear: the float32
  // record, quantised per output channel. 8 for fields the loops cannot
  // use, fewer than output_channel weight scales, or (flag clear, with bias)
  // no input scale; 9 on a short record.
  int LoadBin(std::istream& in) override;
  // 6 (logged "fatal error, no padding tensor for rtreousrce!!!") for a
  // resource the layer was not prepared for, or without loaded weights; 2
  // when the input's channels do not fit the weights or the kernel does not
  // fit the padded input.
  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;

  std::shared_ptr<int8_t[]> weights_int8_;  // weight_data_size entries
  std::shared_ptr<int32_t[]> bias_int32_;   // output_channel entries, with bias only

 private:
  void Compute(const OBRABuff& source, int32_t ow, int32_t oh, OBRABuff& output) const;
};

std::shared_ptr<OBRALayer> create_OBRAConvolutionINT8();

}  // namespace obra
