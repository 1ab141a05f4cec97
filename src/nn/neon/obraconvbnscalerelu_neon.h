// Vectorised convolution + batch norm + scale + rectifier composite
// (running mode 1: "ConvTorchBnScaleRelu", "ConvTorchBnScaleReluX",
// "ConvTorchBnScale", "ConvolutionReLU"). Everything is the reference
// composite's except the inner layers it makes, which are the vectorised
// ones, so its work runs through their kernel choices.
//
// Threading: as OBRAConvBnScaleReLU.
#pragma once

#include <memory>

#include "nn/layers/obraconvbnscalerelu.h"

namespace obra {

class OBRAConvBnScaleReLUNEON : public OBRAConvBnScaleReLU {
 public:
  OBRAConvBnScaleReLUNEON() = default;
  ~OBRAConvBnScaleReLUNEON() override = default;

  // Each stores a new vectorised inner layer in `layer`; 0.
  int CreateHelperConv(std::shared_ptr<OBRAConvolution>& layer) override;
  int CreateHelperBn(std::shared_ptr<OBRATorchBn>& layer) override;
  int CreateHelperScale(std::shared_ptr<OBRAScale>& layer) override;
  int CreateHelperReLU(std::shared_ptr<OBRAReLU>& layer) override;
};

std::shared_ptr<OBRALayer> create_OBRAConvBnScaleReLUNEON();

}  // namespace obra
