// A convolution followed, in place on its output, by batch normalisation,
// scale and rectifier, as one layer: "ConvTorchBnScaleRelu" (rectifier
// "ReLU"), "ConvTorchBnScaleReluX" (rectifier "ReLUX"), "ConvTorchBnScale"
// (no rectifier) and "ConvolutionReLU" (convolution and "ReLU" only). The
// inner layers read their values from the composite's own description (one
// "layer_param" object, or one .param line holding their values in turn)
// and their weights from its record: convolution, batch norm, scale.
//
// Threading: loaders, LoadBin, SyncParamToDev and Clear run on the thread
// that initialises the network while no inference runs. Forward may run on
// several workers at once, as its inner layers may. No lock.
#pragma once

#include <functional>
#include <memory>

#include "nn/layers/obraconvolution.h"
#include "nn/layers/obrarelu.h"
#include "nn/layers/obrascale.h"
#include "nn/layers/obratorchbn.h"
#include "nn/runtime/obralayer.h"

namespace obra {

class OBRAConvBnScaleReLU : public OBRALayer {
 public:
  OBRAConvBnScaleReLU() = default;
  ~OBRAConvBnScaleReLU() override = default;

  // 8 (no message) for a type name outside the four; otherwise the first
  // failing inner loader's code.
  int LoadParamJson(const Json::Value& layer, bool inner_layer) override;
  int LoadParam(OBRATokenList& tokens, bool inner_layer) override;
  int LoadBin(std::istream& in) override;
  // The convolution into the outputs, then the others in place on them.
  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
  // Batch norm, scale and rectifier in place; the convolution is not run.
  int ForwardInplace(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                     const OBRATensorList& tensors) override;
  int Clear() override;
  int SyncParamToDev() override;
  bool support_inplace() override { return !conv_; }
  int GetOutputblobDimension(int32_t index, OBRABlobDimension_& dim,
                             const OBRATensorList& inputs) override;

  // Each stores a new default inner layer in `layer`; 0.
  virtual int CreateHelperConv(std::shared_ptr<OBRAConvolution>& layer);
  virtual int CreateHelperBn(std::shared_ptr<OBRATorchBn>& layer);
  virtual int CreateHelperScale(std::shared_ptr<OBRAScale>& layer);
  virtual int CreateHelperReLU(std::shared_ptr<OBRAReLU>& layer);

  std::shared_ptr<OBRAConvolution> conv_;
  std::shared_ptr<OBRATorchBn> bn_;
  std::shared_ptr<OBRAScale> scale_;
  std::shared_ptr<OBRAReLU> relu_;

 private:
  // Steps 2 and 3 of both loaders: the inner layers the type asks for, each
  // loaded by `load`.
  int CreateAndLoad(const std::function<int(OBRALayer&)>& load);
};

std::shared_ptr<OBRALayer> create_OBRAConvBnScaleReLU();

}  // namespace obra
