// A depthwise convolution, an activation ("PReLU" or "Clip", out of place)
// and a pointwise convolution as one layer ("SeparableConv", JSON only).
// The depthwise convolution reads the plain convolution keys of the
// layer's "layer_param", the pointwise one the same keys prefixed "M_". The
// weight record is the depthwise convolution's, the rectifier's slopes,
// then the pointwise convolution's. The two intermediate tensors are kept
// per runtime resource.
//
// Threading: loaders, LoadBin, SyncParamToDev and Clear run on the thread
// that initialises the network while no inference runs. Forward runs on a
// worker with that worker's resource and touches only that resource's
// intermediates. No lock.
#pragma once

#include <memory>
#include <string>

#include "nn/layers/obra_inner_layer.h"
#include "nn/layers/obraclip.h"
#include "nn/layers/obraconvolution.h"
#include "nn/layers/obraprelu.h"
#include "nn/runtime/obralayer.h"

namespace obra {

class OBRASeparableConv : public OBRALayer {
 public:
  OBRASeparableConv() = default;
  ~OBRASeparableConv() override = default;

  // 8 without "activation_type"; 3 for an activation other than "PReLU"
  // and "Clip"; otherwise the first failing inner loader's code (a missing
  // "M_" key fails the pointwise convolution with 8).
  int LoadParamJson(const Json::Value& layer, bool inner_layer) override;
  // The base loader's code, else 3.
  int LoadParam(OBRATokenList& tokens, bool inner_layer) override;
  int LoadBin(std::istream& in) override;
  // 6 when the resource has no intermediates (no SyncParamToDev).
  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
  // 3.
  int ForwardInplace(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                     const OBRATensorList& tensors) override;
  int Clear() override;
  int SyncParamToDev() override;
  bool support_inplace() override { return false; }
  // The depthwise convolution's shape with the pointwise one's channels.
  int GetOutputblobDimension(int32_t index, OBRABlobDimension_& dim,
                             const OBRATensorList& inputs) override;

  // Each stores a new default inner layer in `layer`; 0.
  virtual int CreateHelperConv(std::shared_ptr<OBRAConvolution>& layer);
  virtual int CreateHelperPReLU(std::shared_ptr<OBRAPReLU>& layer);
  virtual int CreateHelperClip(std::shared_ptr<OBRAClip>& layer);

  std::shared_ptr<OBRAConvolution> dwconv_;
  std::shared_ptr<OBRAConvolution> ptconv_;
  std::shared_ptr<OBRAPReLU> prelu_;
  std::shared_ptr<OBRAClip> clip_;
  // Per resource: the depthwise output and the activation output.
  OBRAScratchLists intermediates_{2};
  std::string activation_type_;
};

std::shared_ptr<OBRALayer> create_OBRASeparableConv();

}  // namespace obra
