// Single-precision reference transposed convolution ("Deconvolution"): the
// input is spread onto a zero tensor (one element every stride positions,
// framed by kernel − 1 zero rows and columns), an inner stride-1 convolution
// runs over it with every kernel plane turned by 180 degrees, and pad rows
// and columns are cut from each side of the result.
//
// Threading: loaders, SyncParamToDev and Clear run on the thread that
// initialises the network while no inference runs. Forward runs on a worker
// with that worker's resource and touches only that resource's spread,
// convolution-output and padding tensors. No lock.
#pragma once

#include <cstdint>
#include <memory>

#include "nn/layers/obraconvolution.h"
#include "nn/runtime/obralayer.h"

namespace obra {

class OBRADeconvolution : public OBRALayer {
 public:
  OBRADeconvolution() = default;
  ~OBRADeconvolution() override = default;

  // "output_channel", "kernel", "stride", "pad", "has_bias", "group",
  // "weight_data_size"; 8 for a missing key or a kernel, stride or group
  // below 1, a negative pad or a weight_data_size that is not a whole number
  // of output_channel·k·k kernels.
  int LoadParamJson(const Json::Value& layer, bool inner_layer) override;
  // The same seven values from the front of the token list; 8 when the line
  // runs out.
  int LoadParam(OBRATokenList& tokens, bool inner_layer) override;
  // 4-byte tag, weights, biases when has_bias, then the inner convolution is
  // made or refilled. 9 on a short file.
  int LoadBin(std::istream& in) override;
  // 6 when the resource has no tensors here or no inner convolution exists;
  // the inner convolution's codes otherwise.
  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
  int Clear() override;
  // 6 (logged) before LoadBin has made the inner convolution.
  int SyncParamToDev() override;
  // The shape Forward gives output 0: (n, output_channel,
  // (H − 1)·s + k − 2·p, (W − 1)·s + k − 2·p); 2 for a negative extent.
  int GetOutputblobDimension(int32_t index, OBRABlobDimension_& dim,
                             const OBRATensorList& inputs) override;

  virtual int CreateHelperConv(std::shared_ptr<OBRAConvolution>& conv);
  virtual int PreConvImpl(const std::shared_ptr<OBRARTResource>& resource,
                          const std::shared_ptr<OBRATensor>& input,
                          const std::shared_ptr<OBRATensor>& spread);
  virtual int DoConvImpl(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                         const OBRATensorList& inputs, const OBRATensorList& outputs);
  virtual int CutConvolutionOutput(const std::shared_ptr<OBRARTResource>& resource,
                                   const std::shared_ptr<OBRATensor>& conv_output,
                                   const std::shared_ptr<OBRATensor>& output);
  virtual int32_t calc_data_type() { return OBRADATATYPE_FP32; }

  // Fills the inner convolution's fields, its reversed kernels and the
  // shared bias.
  int GenerateHelperConv(const std::shared_ptr<float[]>& weights,
                         const std::shared_ptr<float[]>& bias);
  // Converts input 0 to `type` and shapes the spread tensor for it.
  int GenPreConvolutionInputData(int32_t type, const std::shared_ptr<OBRARTResource>& resource,
                                 const OBRATensorList& inputs,
                                 const std::shared_ptr<OBRATensor>& spread);

  int CheckParams() const;

  int32_t output_channel_ = 0;
  int32_t kernel_ = 0;
  int32_t stride_ = 0;
  int32_t pad_ = 0;
  bool has_bias_ = false;
  int32_t group_ = 1;
  int32_t weight_data_size_ = 0;
  std::shared_ptr<float[]> weights_;
  std::shared_ptr<float[]> bias_;
  std::shared_ptr<OBRAConvolution> conv_;
  OBRAResourceTensorMap spread_inputs_;
  OBRAResourceTensorMap conv_outputs_;
};

std::shared_ptr<OBRALayer> create_OBRADeconvolution();

}  // namespace obra
