// Single-precision reference two-dimensional convolution: zero padding into
// a per-resource scratch tensor, grouped and dilated kernels, optional bias
// per output channel. One class serves the type names "Convolution" (a
// 4-byte tag precedes its weights), "ConvolutionDilated" and
// "ConvolutionIrregularKernel" (separate kernel and pad extents per axis).
//
// Threading: loaders, SyncParamToDev and Clear run on the thread that
// initialises the network while no inference runs. Forward runs on a worker
// with that worker's resource and touches only that resource's padding
// tensor; weights are read-only after loading. No lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "nn/runtime/obralayer.h"

namespace obra {

// Scratch tensors kept per runtime resource, keyed by the resource's
// identity (a resource that is gone never matches a new one).
using OBRAResourceTensorMap =
    std::map<std::weak_ptr<OBRARTResource>, std::shared_ptr<OBRATensor>, std::owner_less<>>;

// Makes a new empty tensor for every resource of the context that runs
// `net` (nothing when the layer has no network or context yet).
void AddTensorPerResource(const std::weak_ptr<OBRANet>& net, OBRAResourceTensorMap& map);

class OBRAConvolution : public OBRALayer {
 public:
  OBRAConvolution() = default;
  ~OBRAConvolution() override = default;

  // Keys "output_channel", "stride", "has_bias", "group", "weight_data_size",
  // then the type's kernel, pad and dilate keys; 8 for a missing key, an
  // unknown type name or values that would make the loops leave the source.
  int LoadParamJson(const Json::Value& layer, bool inner_layer) override;
  // The same values from the front of the token list, in the type's order;
  // 8 when the line runs out. Tokens after the last value stay in the list.
  int LoadParam(OBRATokenList& tokens, bool inner_layer) override;
  // [4-byte tag for "Convolution"] weights, then biases when has_bias. 9 on a
  // short file.
  int LoadBin(std::istream& in) override;
  // 6 when the resource has no padding tensor or no weights were loaded; 2
  // when the input's channels do not fit group and weight_data_size.
  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
  int Clear() override;
  int SyncParamToDev() override;
  // (n, output_channel, oh, ow) of input 0; 2 for a negative extent.
  int GetOutputblobDimension(int32_t index, OBRABlobDimension_& dim,
                             const OBRATensorList& inputs) override;
  virtual int SyncParamToDev(const std::shared_ptr<OBRARTResource>& resource);

  // 8 (logged) when a field would make Forward read outside its source or
  // the weight array: group < 1 or not dividing output_channel, strides or
  // dilate < 1, negative pads, kernels or counts, or a weight_data_size that
  // is not a whole number of output_channel·kh·kw kernels.
  int CheckParams() const;
  // Output extent along one axis from the padded extent, the shape rule
  // every convolution path uses (with dilate > 1 nothing is added after the
  // division).
  //
  // For a model converter: with dilate > 1 and stride > 1 this is
  // (padded − (kernel − 1)·dilate) / stride, one output fewer than the usual
  // (padded − (kernel − 1)·dilate − 1) / stride + 1 whenever
  // padded − (kernel − 1)·dilate is not a multiple of the stride (e.g. 5 and
  // stride 2: 2 outputs, not 3). Pad the input by one more, or convert such
  // layers to stride 1 and subsample, to keep another framework's shapes.
  static int32_t OutputExtent(int32_t padded, int32_t kernel, int32_t stride, int32_t dilate);

  int32_t output_channel_ = 0;
  int32_t kernel_w_ = 0;
  int32_t kernel_h_ = 0;
  int32_t stride_w_ = 1;
  int32_t stride_h_ = 1;
  int32_t pad_x_ = 0;
  int32_t pad_y_ = 0;
  int32_t dilate_ = 1;
  int32_t group_ = 1;
  bool has_bias_ = false;
  std::shared_ptr<float[]> weights_;
  std::shared_ptr<float[]> bias_;
  int32_t weight_data_size_ = 0;
  OBRAResourceTensorMap padding_tensors_;
  // Floats held by weights_ and bias_ (set with them), so Forward never
  // indexes past arrays that fields changed after loading no longer fit.
  int64_t weights_len_ = 0;
  int64_t bias_len_ = 0;

 protected:
  // 2 (logged) unless `channels` splits into group_ groups whose kernels
  // weight_data_size holds exactly.
  int CheckInputChannels(int32_t channels) const;
  // Forward up to the arithmetic, every message logged under `tag`: the
  // input's data, the resource's padding tensor (6 when it has none), the
  // channel check (2), the zero border (`source` is then the padding
  // tensor, else the input), the output's shape and memory; outside a
  // shape-only pass the loaded weights (6) and the buffers to read from
  // `source` and to write. 0 or the failing step's code.
  int PrepareForward(const char* tag, const std::shared_ptr<OBRARTResource>& resource,
                     bool shape_only, const OBRATensorList& inputs, const OBRATensorList& outputs,
                     const OBRATensor*& source, std::shared_ptr<OBRABuff>& read,
                     std::shared_ptr<OBRABuff>& write);

 private:
  void Compute(const OBRATensor& source, const float* src, int32_t ow, int32_t oh, int32_t batch,
               float* dst) const;
};

std::shared_ptr<OBRALayer> create_OBRAConvolution();

}  // namespace obra
